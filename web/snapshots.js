// SPDX-License-Identifier: LGPL-2.1-or-later
// The snapshots view: the time line and the table of the volume's snapshots (filter, sort,
// selection), and the actions on them: create, hold, release, delete. Every change is
// confirmed first; a deletion is tried as a dry run first, so the dialog says which
// snapshots would be refused and who holds them.
import { $, confirmDialog, emit, exclusive, h, say, state, tool } from "./page.js";
import { drawTimeline } from "./timeline.js";
import { kavisnap } from "./tool.js";

const view = { sortKey: "epoch", sortDir: -1, selected: new Set() };

function sizeText(s) {
    if (typeof s.size !== "number") return "unknown";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let v = s.size;
    let i = 0;
    for (; v >= 1024 && i < units.length - 1; ++i) v /= 1024;
    return `${i ? v.toFixed(1) : v} ${units[i]}`;
}

function sortValue(s, key) {
    if (key === "holders") return s.holders.join(", ");
    if (key === "size") return typeof s.size === "number" ? s.size : -1;
    if (key === "hidden") return s.hidden ? 1 : 0;
    if (key === "epoch") return typeof s.epoch === "number" ? s.epoch : -Infinity;
    return String(s[key] ?? "");
}

function shownSnapshots() {
    const needle = $("filter").value.trim().toLowerCase();
    const showHidden = $("show-hidden").checked;
    const rows = state.snapshots.filter(s => {
        if (!showHidden && s.hidden) return false;
        if (!needle) return true;
        return [s.name, s.desc, ...s.holders].some(t => String(t).toLowerCase().includes(needle));
    });
    const { sortKey: key, sortDir: dir } = view;
    rows.sort((a, b) => {
        const x = sortValue(a, key);
        const y = sortValue(b, key);
        if (x < y) return -dir;
        if (x > y) return dir;
        return a.name < b.name ? -dir : a.name > b.name ? dir : 0;
    });
    return rows;
}

function row(s) {
    const box = h("input", { type: "checkbox", "aria-label": `Select ${s.name}` });
    box.checked = view.selected.has(s.name);
    box.dataset.name = s.name;
    return h("tr", { "data-name": s.name, class: s.hidden ? "is-hidden" : "" },
             h("td", {}, box),
             h("th", { scope: "row", class: "mono" }, s.name),
             h("td", {}, s.time ? s.time.replace("T", " ").replace("Z", "") : "unknown"),
             h("td", {}, s.desc || ""),
             h("td", {}, s.holders.length ? s.holders.join(", ") : "none"),
             h("td", { class: typeof s.size === "number" ? "" : "muted" }, sizeText(s)),
             h("td", {}, s.hidden ? "yes" : "no"));
}

export function renderTable() {
    const rows = shownSnapshots();
    const body = document.createDocumentFragment();
    for (const s of rows) body.append(row(s));
    $("snapshots").tBodies[0].replaceChildren(body);
    $("empty").hidden = rows.length > 0;
    $("select-all").checked = rows.length > 0 && rows.every(s => view.selected.has(s.name));
    for (const th of document.querySelectorAll("#snapshots th[data-sort]")) {
        const active = th.dataset.sort === view.sortKey;
        th.setAttribute("aria-sort", active ? (view.sortDir > 0 ? "ascending" : "descending") : "none");
    }
}

function renderSummary() {
    const all = state.snapshots;
    const hidden = all.filter(s => s.hidden).length;
    const held = all.filter(s => s.holders.length).length;
    const max = state.maximum;
    $("summary").textContent = `${state.volume}: ${all.length} snapshots, ${hidden} hidden, ${held} held` +
        (typeof max === "number" ? `; the maximum is ${max} per volume` : "");
}

export function renderSnapshots() {
    const known = new Set(state.snapshots.map(s => s.name));
    for (const name of [...view.selected]) if (!known.has(name)) view.selected.delete(name);
    renderSummary();
    drawTimeline($("timeline"), $("timeline-tip"), state.snapshots, state.plan);
    renderTable();
}

function selectedNames() {
    return state.snapshots.filter(s => view.selected.has(s.name)).map(s => s.name);
}

function needSelection(what) {
    const names = selectedNames();
    if (names.length === 0) say(`Select the snapshots to ${what} first (the boxes in the table).`);
    return names;
}

function field(id, label, input, hint = null) {
    input.id = id;
    if (hint) input.setAttribute("aria-describedby", `${id}-hint`);
    return h("div", { class: "field" }, h("label", { for: id }, label), input,
             hint ? h("p", { id: `${id}-hint`, class: "muted" }, hint) : null);
}

async function createSnapshot() {
    const desc = h("input", { type: "text", maxlength: "1000" });
    const hide = h("input", { type: "checkbox", id: "create-hide", "aria-describedby": "create-hide-hint" });
    const ok = await confirmDialog({
        title: `Create a snapshot of ${state.volume}`,
        body: [field("create-desc", "Description", desc),
               h("div", { class: "field check" }, hide, h("label", { for: "create-hide" }, "Hidden"),
                 h("p", { id: "create-hide-hint", class: "muted" },
                   "A hidden snapshot is not shown in the volume and is not refused at the maximum."))],
        ok: "Create",
    });
    if (!ok) return;
    await exclusive("Create", async () => {
        const args = ["create", state.volume];
        if (desc.value) args.push(`--desc=${desc.value}`);
        if (hide.checked) args.push("--hide");
        const doc = await tool(args);
        say(`Created ${doc.snapshot}${doc.hidden ? " (hidden)" : ""}.`);
        emit("changed");
    });
}

async function holdSnapshots() {
    const names = needSelection("hold");
    if (!names.length) return;
    const initiator = h("input", { type: "text", required: true, value: "admin" });
    const ok = await confirmDialog({
        title: `Hold ${names.length === 1 ? names[0] : `${names.length} snapshots`}`,
        body: [h("p", {}, "A held snapshot cannot be deleted until every hold is released."),
               field("hold-initiator", "Held by (service or person)", initiator,
                     "One hold is counted per call; release takes one back.")],
        ok: "Hold",
        check: () => (initiator.value.trim() ? null : "Say who holds the snapshot."),
    });
    if (!ok) return;
    await exclusive("Hold", async () => {
        for (const n of names) await tool(["hold", state.volume, n, "--", initiator.value.trim()]);
        say(`Held ${names.join(", ")} for ${initiator.value.trim()}.`);
    });
    emit("changed");
}

async function releaseSnapshots() {
    const names = needSelection("release");
    if (!names.length) return;
    const holders = [...new Set(state.snapshots.filter(s => names.includes(s.name)).flatMap(s => s.holders))];
    if (!holders.length) {
        say("The selected snapshots are not held.");
        return;
    }
    const select = h("select", {}, ...holders.map(x => h("option", { value: x }, x)));
    const ok = await confirmDialog({
        title: `Release ${names.length === 1 ? names[0] : `${names.length} snapshots`}`,
        body: [field("release-initiator", "Release the hold of", select,
                     "One hold of this holder is released on each selected snapshot it holds.")],
        ok: "Release",
    });
    if (!ok) return;
    const who = select.value;
    const held = state.snapshots.filter(s => names.includes(s.name) && s.holders.includes(who));
    await exclusive("Release", async () => {
        for (const s of held) await tool(["release", state.volume, s.name, "--", who]);
        say(`Released ${held.map(s => s.name).join(", ")} for ${who}.`);
    });
    emit("changed");
}

// What a deletion would do, one entry per snapshot: {snapshot, refused, reason}.
async function deletePreview(names) {
    try {
        const doc = await kavisnap(["delete", "--dry-run", state.volume, ...names]);
        if (Array.isArray(doc.results))
            return doc.results.map(r => ({
                snapshot: r.snapshot,
                refused: "would_delete" in r ? !r.would_delete : Boolean(r.code && r.code.number),
                reason: r.error || (r.code && r.code.name) || "",
                holders: (r.holders || []).map(x => `${x.initiator} (${x.count})`),
            }));
    } catch (err) {
        if (err.admin) throw err;
        // A tool without a dry run of deletions: the holders say which would be refused.
    }
    const preview = [];
    for (const n of names) {
        const doc = await tool(["holds", state.volume, n]);
        const holders = (doc.holders || []).map(x => `${x.initiator} (${x.count})`);
        preview.push({ snapshot: n, refused: holders.length > 0, reason: holders.length ? "delete-locked" : "", holders });
    }
    return preview;
}

function previewList(preview) {
    return h("ul", { class: "plain-list" }, ...preview.map(p => h("li", { class: p.refused ? "refused" : "" },
        h("span", { class: "mono" }, p.snapshot), ": ",
        p.refused ? `would be refused: ${p.reason}${p.holders.length && !p.reason.includes("held by")
            ? `, held by ${p.holders.join(", ")}` : ""}`
                  : "would be deleted")));
}

async function deleteSnapshots() {
    const names = needSelection("delete");
    if (!names.length) return;
    let preview;
    try {
        preview = await deletePreview(names);
    } catch (err) {
        return;
    }
    const deletable = preview.filter(p => !p.refused).length;
    const ok = await confirmDialog({
        title: `Delete ${names.length === 1 ? names[0] : `${names.length} snapshots`}`,
        body: [h("p", {}, deletable ? `${deletable} of ${names.length} would be deleted; this cannot be undone.`
                                    : "Nothing would be deleted."), previewList(preview)],
        ok: deletable ? `Delete ${deletable}` : "Delete",
        danger: true,
        okEnabled: deletable > 0,
    });
    if (!ok) return;
    await exclusive("Delete", async () => {
        const doc = await tool(["delete", state.volume, ...names]);
        showDeleteResults(doc);
    });
    emit("changed");
}

function showDeleteResults(doc) {
    const results = doc.results || [];
    const refused = results.filter(r => !r.deleted);
    const deleted = results.filter(r => r.deleted).map(r => r.snapshot);
    let text = deleted.length ? `Deleted ${deleted.join(", ")}.` : "Nothing was deleted.";
    for (const r of refused) {
        const holders = (r.holders || []).map(x => `${x.initiator} (${x.count})`).join(", ");
        text += ` ${r.snapshot} was not deleted: ${r.error || (r.code && r.code.name) || "refused"}` +
            (holders ? `, held by ${holders}` : "") + ".";
    }
    say(text);
}

export function wireSnapshots() {
    $("filter").addEventListener("input", renderTable);
    $("show-hidden").addEventListener("change", renderTable);
    $("select-all").addEventListener("change", event => {
        for (const s of shownSnapshots()) {
            if (event.target.checked) view.selected.add(s.name);
            else view.selected.delete(s.name);
        }
        renderTable();
    });
    $("snapshots").tBodies[0].addEventListener("change", event => {
        const name = event.target.dataset.name;
        if (!name) return;
        if (event.target.checked) view.selected.add(name);
        else view.selected.delete(name);
    });
    for (const th of document.querySelectorAll("#snapshots th[data-sort]")) {
        th.querySelector("button").addEventListener("click", () => {
            const key = th.dataset.sort;
            view.sortDir = view.sortKey === key ? -view.sortDir : key === "epoch" ? -1 : 1;
            view.sortKey = key;
            renderTable();
        });
    }
    $("act-create").addEventListener("click", createSnapshot);
    $("act-hold").addEventListener("click", holdSnapshots);
    $("act-release").addEventListener("click", releaseSnapshots);
    $("act-delete").addEventListener("click", deleteSnapshots);
    let resizeTimer = null;
    window.addEventListener("resize", () => {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => drawTimeline($("timeline"), $("timeline-tip"), state.snapshots, state.plan), 150);
    });
}
