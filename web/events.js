// SPDX-License-Identifier: LGPL-2.1-or-later
// The events view: the newest entries of the event log, newest first, with the level and
// the event said in words (the code stays beside them for a search).
import { $, h, tool } from "./page.js";

const LEVELS = { 1: "information", 2: "warning", 3: "error" };
const EVENTS = {
    "0x13C80001": "snapshot deleted",
    "0x13C80002": "snapshot not deleted (held, not found, or its removal failed)",
};

// The tool's own words first (event_name, level_name); these for a tool without them.
export function eventWords(e) {
    if (e.event_name) return e.event_name;
    return EVENTS[String(e.event || "").toUpperCase().replace(/^0X/, "0x")] || `event ${e.event}`;
}

export function levelWord(e) {
    if (e.level_name) return e.level_name;
    return LEVELS[e.level] || `level ${e.level}`;
}

export async function loadEvents() {
    const doc = await tool(["events", "-n", "200"]);
    const entries = (doc.events || []).slice().reverse();
    const list = $("events");
    if (!entries.length) {
        list.replaceChildren(h("li", { class: "muted" }, "The event log is empty."));
        return;
    }
    list.replaceChildren(...entries.map(e => h("li", { class: `event level-${LEVELS[e.level] || "other"}` },
        h("span", { class: "level" }, levelWord(e)), " ",
        h("time", { datetime: e.time || "" }, String(e.time || "").replace("T", " ").replace("Z", " UTC")), " ",
        h("span", { class: "what" }, `${eventWords(e)}: `),
        h("span", { class: "mono" }, e.snapshot || ""), ` on ${e.volume || "?"}`,
        h("span", { class: "muted" }, ` by ${e.program || "?"} (${e.event})`))));
}
