// SPDX-License-Identifier: LGPL-2.1-or-later
// The page's start: find the volumes, load the chosen one (its list, its policy and the
// maximum), switch views, and say when administrative access is missing instead of
// showing an empty page. window.kavisnapReady records when the first view was drawn.
import { $, clearError, on, showError, state, tool } from "./page.js";
import { loadEvents } from "./events.js";
import { renderBase, renderTargets, resetReplication, wireReplication } from "./replication.js";
import { loadPolicy, resetRetention, wireRetention } from "./retention.js";
import { renderSnapshots, wireSnapshots } from "./snapshots.js";

const TABS = ["snapshots", "retention", "replication", "events"];

function showTab(name, focus = false) {
    for (const t of TABS) {
        const tab = $(`tab-${t}`);
        const selected = t === name;
        tab.setAttribute("aria-selected", String(selected));
        tab.tabIndex = selected ? 0 : -1;
        $(`view-${t}`).hidden = !selected;
        if (selected && focus) tab.focus();
    }
    if (name === "events") loadEvents().catch(() => {});
    if (name === "snapshots") renderSnapshots();
}

function wireTabs() {
    for (const t of TABS) $(`tab-${t}`).addEventListener("click", () => showTab(t));
    document.querySelector("[role=tablist]").addEventListener("keydown", event => {
        const current = TABS.findIndex(t => $(`tab-${t}`).getAttribute("aria-selected") === "true");
        const moves = { ArrowRight: 1, ArrowLeft: -1, Home: -current, End: TABS.length - 1 - current };
        if (!(event.key in moves)) return;
        event.preventDefault();
        showTab(TABS[(current + moves[event.key] + TABS.length) % TABS.length], true);
    });
}

async function loadSnapshots({ keepPlan = false } = {}) {
    const doc = await tool(["list", state.volume]);
    state.snapshots = (doc.snapshots || []).map(s => ({ ...s, holders: s.holders || [] }));
    if (!keepPlan) state.plan = null;
    renderSnapshots();
    renderBase();
}

async function loadVolume() {
    clearError();
    resetRetention();
    resetReplication();
    state.plan = null;
    renderTargets();
    await Promise.all([loadSnapshots(), loadPolicy()]);
    if (!$("view-events").hidden) await loadEvents();
}

function showAdminNote() {
    $("admin-note").hidden = false;
    $("app").hidden = true;
    $("volume-pick").hidden = true;
    window.kavisnapReady = window.kavisnapReady || performance.now();
}

// Cockpit's administrative access switched on (or off) while the page is open: start over.
function followSuperuser() {
    try {
        const superuser = cockpit.dbus(null, { bus: "internal" }).proxy("cockpit.Superuser", "/superuser");
        let before = null;
        superuser.addEventListener("changed", () => {
            if (before !== null && superuser.Current !== before) start().catch(() => {});
            before = superuser.Current;
        });
    } catch (e) {
        // A bridge without the interface: the Refresh button starts over.
    }
}

async function start() {
    $("admin-note").hidden = true;
    $("volume-pick").hidden = false;
    const [volumes, limit] = await Promise.all([tool(["volumes"]), tool(["limit"])]);
    state.volumes = (volumes.volumes || []).map(v => v.name);
    state.maximum = limit.max_snapshots_per_volume;
    const select = $("volume");
    select.replaceChildren(...state.volumes.map(v => {
        const option = document.createElement("option");
        option.value = option.textContent = v;
        return option;
    }));
    const wanted = new URLSearchParams(window.location.search).get("volume");
    state.volume = state.volumes.includes(wanted) ? wanted : state.volumes[0] || null;
    select.disabled = state.volumes.length === 0;
    $("app").hidden = false;
    if (!state.volume) {
        $("summary").textContent = "No btrfs volume is mounted at /NAME on this machine.";
        window.kavisnapReady = performance.now();
        return;
    }
    select.value = state.volume;
    await loadVolume();
    window.kavisnapReady = performance.now();
}

function main() {
    on("admin", showAdminNote);
    on("changed", options => loadSnapshots(options).catch(() => {}));
    wireTabs();
    wireSnapshots();
    wireRetention();
    wireReplication();
    $("error-close").addEventListener("click", clearError);
    $("volume").addEventListener("change", event => {
        state.volume = event.target.value;
        loadVolume().catch(() => {});
    });
    $("refresh").addEventListener("click", () => (state.volume && $("admin-note").hidden ? loadVolume() : start())
        .catch(() => {}));
    followSuperuser();
    start().catch(err => {
        showError(err);
        window.kavisnapReady = window.kavisnapReady || performance.now();
    });
}

main();
