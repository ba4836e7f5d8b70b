// SPDX-License-Identifier: LGPL-2.1-or-later
// The retention view: a form over the policy keys (each with its meaning), and prune with
// its plan shown first. The plan is the tool's dry run as it stands; it also colours the
// time line. A real prune runs once per volume at a time and shows how long it has run.
import { $, confirmDialog, emit, exclusive, h, say, state, tool } from "./page.js";
import { renderSnapshots } from "./snapshots.js";

// The keys the policy layer knows, with what each means and its kind of value.
export const POLICY_KEYS = [
    { key: "keep-last", kind: "count", meaning: "keep the N newest timeline snapshots" },
    { key: "keep-hourly", kind: "count", meaning: "keep the oldest snapshot of each of the N most recent hours that hold one" },
    { key: "keep-daily", kind: "count", meaning: "keep the oldest snapshot of each of the N most recent days (local time)" },
    { key: "keep-weekly", kind: "count", meaning: "keep the oldest snapshot of each of the N most recent weeks (from Monday)" },
    { key: "keep-monthly", kind: "count", meaning: "keep the oldest snapshot of each of the N most recent months" },
    { key: "keep-yearly", kind: "count", meaning: "keep the oldest snapshot of each of the N most recent years" },
    { key: "keep-within", kind: "duration", meaning: "keep every snapshot younger than this (90m, 36h, 14d, 8w)" },
    { key: "min-age", kind: "duration", meaning: "delete nothing younger than this (90m, 36h, 14d, 8w)" },
];

let current = {};

function input(k) {
    const attrs = { id: `policy-${k.key}`, name: k.key, "aria-describedby": `policy-${k.key}-hint` };
    if (k.kind === "count") Object.assign(attrs, { type: "number", min: "0", max: "1000000", step: "1", inputmode: "numeric" });
    else Object.assign(attrs, { type: "text", size: "8" });  // the tool judges the value
    return h("input", attrs);
}

export function renderPolicyForm() {
    const form = $("policy-form");
    const rows = POLICY_KEYS.map(k => h("div", { class: "field policy-row" },
        h("label", { for: `policy-${k.key}` }, k.key), input(k),
        h("p", { id: `policy-${k.key}-hint`, class: "muted" }, k.meaning)));
    form.replaceChildren(...rows, h("div", { class: "toolbar" },
        h("button", { type: "submit", id: "policy-save", "data-action": true }, "Save policy")));
}

export async function loadPolicy() {
    const doc = await tool(["policy", state.volume]);
    current = doc.policy || {};
    for (const k of POLICY_KEYS) $(`policy-${k.key}`).value = current[k.key] ?? "";
}

async function savePolicy(event) {
    event.preventDefault();
    const set = [];
    const clear = [];
    for (const k of POLICY_KEYS) {
        const value = $(`policy-${k.key}`).value.trim();
        const before = current[k.key] ?? "";
        if (value === before) continue;
        if (value === "") clear.push(k.key);
        else set.push(`${k.key}=${value}`);
    }
    if (!set.length && !clear.length) {
        say("The policy is unchanged.");
        return;
    }
    const lines = [...set.map(s => `set ${s}`), ...clear.map(k => `remove ${k}`)];
    const ok = await confirmDialog({
        title: `Change the policy of ${state.volume}`,
        body: [h("ul", { class: "plain-list" }, ...lines.map(l => h("li", { class: "mono" }, l)))],
        ok: "Save",
    });
    if (!ok) return;
    await exclusive("Policy", async () => {
        if (set.length) await tool(["policy", state.volume, ...set]);
        if (clear.length) await tool(["policy", state.volume, "--clear", ...clear]);
        say(`The policy of ${state.volume} is saved.`);
    });
    await loadPolicy().catch(() => {});
    state.plan = null;
    emit("changed");
}

function planTable(doc, withResults) {
    const plan = doc.plan || [];
    if (!plan.length) return h("p", {}, "No timeline snapshots: nothing to prune.");
    const head = h("tr", {}, h("th", { scope: "col" }, "Snapshot"), h("th", { scope: "col" }, "Time (UTC)"),
                   h("th", { scope: "col" }, "Action"), h("th", { scope: "col" }, "Reasons"),
                   withResults ? h("th", { scope: "col" }, "Result") : null);
    const rows = plan.map(e => h("tr", { class: `plan-${e.action}`, "data-name": e.name },
        h("th", { scope: "row", class: "mono" }, e.name),
        h("td", {}, String(e.time || "").replace("T", " ").replace("Z", "")),
        h("td", { class: "action" }, e.action),
        h("td", {}, (e.reasons || []).join(", ")),
        withResults ? h("td", {}, e.result === undefined ? "" : e.result === null ? "deleted"
                                   : e.result.number === 0 ? "deleted" : `not deleted (${e.result.name})`) : null));
    const deletes = plan.filter(e => e.action === "delete").length;
    return h("div", {}, h("p", {}, `${plan.length} timeline snapshots: ${plan.length - deletes} kept, ${deletes} ` +
                         (withResults ? "deleted by this prune." : "to delete.")),
             h("div", { class: "table-wrap", tabindex: "0", role: "region", "aria-label": withResults ? "Prune result" : "Prune plan" }, h("table", { class: "grid", id: withResults ? "prune-result" : "prune-plan-table" },
               h("caption", { class: "visually-hidden" }, withResults ? "Prune result" : "Prune plan"),
               h("thead", {}, head), h("tbody", {}, ...rows))));
}

async function showPlan() {
    const doc = await exclusive("Plan", () => tool(["prune", state.volume, "--dry-run"]));
    if (!doc) return null;
    state.plan = new Map((doc.plan || []).map(e => [e.name, e.action]));
    $("prune-out").replaceChildren(planTable(doc, false));
    renderSnapshots();
    return doc;
}

async function runPrune() {
    const plan = await showPlan();
    if (!plan) return;
    const deletes = (plan.plan || []).filter(e => e.action === "delete");
    const ok = await confirmDialog({
        title: `Prune ${state.volume}`,
        body: [h("p", {}, deletes.length ? `${deletes.length} timeline snapshots would be deleted, as the plan shows.`
                                         : "The plan deletes nothing.")],
        ok: deletes.length ? `Delete ${deletes.length}` : "Prune",
        danger: true,
        okEnabled: deletes.length > 0,
    });
    if (!ok) return;
    const progress = { box: $("prune-progress"), text: $("prune-progress-text") };
    const doc = await exclusive("Prune", () => tool(["prune", state.volume]), progress);
    if (doc) {
        $("prune-out").replaceChildren(planTable(doc, true));
        say(doc.failed ? "The prune ended, but not every deletion succeeded (see the result)." : "The prune is done.");
    }
    state.plan = null;
    emit("changed");
}

export function wireRetention() {
    renderPolicyForm();
    $("policy-form").addEventListener("submit", savePolicy);
    $("prune-plan").addEventListener("click", showPlan);
    $("prune-run").addEventListener("click", runPrune);
}

export function resetRetention() {
    $("prune-out").replaceChildren();
}
