// SPDX-License-Identifier: LGPL-2.1-or-later
// The replication view: send the volume's snapshots to another volume of this machine. The
// plan (the tool's dry run) comes first; the transfer runs once per volume at a time. The
// last result that survives a reload is the base the tool keeps held on the source for the
// target (holder replica:localhost:TARGET); the latest run's outcome is shown beside it.
import { $, confirmDialog, emit, exclusive, h, say, state, tool } from "./page.js";

const lastRun = new Map();  // "SOURCE>TARGET" -> {when, text}

function target() {
    return $("repl-target").value;
}

export function renderTargets() {
    const select = $("repl-target");
    const before = select.value;
    const others = state.volumes.filter(v => v !== state.volume);
    select.replaceChildren(...others.map(v => h("option", { value: v }, v)));
    if (others.includes(before)) select.value = before;
    $("repl-run").dataset.none = others.length ? "" : "1";
    renderBase();
}

export function renderBase() {
    const to = target();
    const out = $("repl-base");
    if (!to) {
        out.textContent = "There is no other volume to replicate to.";
        return;
    }
    const holder = `replica:localhost:${to}`;
    const base = state.snapshots.filter(s => s.holders.includes(holder)).map(s => s.name);
    let text = base.length ? `Last replicated to ${to}: ${base[base.length - 1]} (kept as the base, held for ${holder}).`
                           : `Nothing has been replicated to ${to} yet.`;
    const run = lastRun.get(`${state.volume}>${to}`);
    if (run) text += ` Latest run (${run.when}): ${run.text}`;
    out.textContent = text;
}

function planList(doc) {
    const plan = doc.plan || [];
    if (!plan.length) return h("p", {}, `${target()} holds every snapshot already: nothing to send.`);
    return h("div", {}, h("p", {}, `${plan.length} snapshots to send, oldest first:`),
             h("ol", { class: "plain-list", id: "repl-plan-list" }, ...plan.map(p => h("li", {},
               h("span", { class: "mono" }, p.snapshot), p.send === "full" ? ": in full" : `: incremental from ${p.parent}`))));
}

async function showPlan() {
    if (!target()) return null;
    const doc = await exclusive("Plan", () => tool(["replicate", state.volume, "--to", target(), "--dry-run"]));
    if (doc) $("repl-out").replaceChildren(planList(doc));
    return doc;
}

async function replicate() {
    if (!target()) {
        say("There is no other volume to replicate to.");
        return;
    }
    const plan = await showPlan();
    if (!plan) return;
    const count = (plan.plan || []).length;
    const to = target();
    const ok = await confirmDialog({
        title: `Replicate ${state.volume} to ${to}`,
        body: [h("p", {}, count ? `${count} snapshots would be sent to ${to}.` : "Nothing would be sent.")],
        ok: "Replicate",
        okEnabled: count > 0,
    });
    if (!ok) return;
    const key = `${state.volume}>${to}`;
    const progress = { box: $("repl-progress"), text: $("repl-progress-text") };
    const when = new Date().toISOString().slice(0, 19).replace("T", " ");
    const doc = await exclusive("Replicate", () => tool(["replicate", state.volume, "--to", to]), progress);
    if (doc) {
        const sent = doc.sent || [];
        lastRun.set(key, { when, text: `sent ${sent.length}${sent.length ? `: ${sent.join(", ")}` : ""}.` });
        $("repl-out").replaceChildren(h("p", { id: "repl-result" }, `Sent ${sent.length} snapshots to ${to}.`));
        say(`Replicated ${sent.length} snapshots to ${to}.`);
    } else {
        lastRun.set(key, { when, text: `failed: ${$("error-text").textContent}` });
    }
    emit("changed");
}

export function wireReplication() {
    $("repl-target").addEventListener("change", () => {
        $("repl-out").replaceChildren();
        renderBase();
    });
    $("repl-plan").addEventListener("click", showPlan);
    $("repl-run").addEventListener("click", replicate);
}

export function resetReplication() {
    $("repl-out").replaceChildren();
}
