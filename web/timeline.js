// SPDX-License-Identifier: LGPL-2.1-or-later
// The time line: one mark per snapshot on a time axis, newest at the right. Hidden
// snapshots are hollow, held ones are diamonds that take the keyboard focus and show their
// holders; a prune plan, when shown, colours each timeline snapshot kept or deleted.
// Drawn as SVG from the list document alone; nothing here runs a command.

const SVG = "http://www.w3.org/2000/svg";
const HEIGHT = 96;
const PAD = 24;
const BASE = 52;

function el(name, attrs = {}) {
    const node = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    return node;
}

function dayText(epoch) {
    return new Date(epoch * 1000).toISOString().slice(0, 10);
}

function holdersText(s) {
    return s.holders.length ? `held by ${s.holders.join(", ")}` : "";
}

function markFor(s, x, planAction) {
    const cls = ["mark"];
    if (s.hidden) cls.push("hidden");
    if (planAction) cls.push(`plan-${planAction}`);
    if (s.holders.length) {
        cls.push("held");
        const g = el("g", { class: cls.join(" "), tabindex: "0", role: "img" });
        const label = `${s.name}${s.hidden ? " (hidden)" : ""}, ${holdersText(s)}` +
            (planAction ? `, the plan would ${planAction} it` : "");
        g.setAttribute("aria-label", label);
        g.dataset.tip = label;
        g.append(el("path", { d: `M${x} ${BASE - 22}l7 7l-7 7l-7 -7z` }));
        g.append(el("line", { x1: x, x2: x, y1: BASE - 8, y2: BASE + 8 }));
        return g;
    }
    const g = el("g", { class: cls.join(" "), "aria-hidden": "true" });
    g.append(el("circle", { cx: x, cy: BASE, r: 5 }));
    return g;
}

function axis(svg, t0, t1, width) {
    svg.append(el("line", { class: "axis", x1: PAD, x2: width - PAD, y1: BASE + 16, y2: BASE + 16 }));
    const ticks = t1 > t0 ? Math.max(2, Math.min(6, Math.floor(width / 140))) : 1;
    for (let i = 0; i < ticks; ++i) {
        const t = ticks === 1 ? t0 : t0 + (t1 - t0) * i / (ticks - 1);
        const x = ticks === 1 ? width / 2 : PAD + (width - 2 * PAD) * i / (ticks - 1);
        const anchor = ticks === 1 ? "middle" : i === 0 ? "start" : i === ticks - 1 ? "end" : "middle";
        const text = el("text", { x, y: BASE + 34, "text-anchor": anchor, class: "tick", "aria-hidden": "true" });
        text.textContent = dayText(t);
        svg.append(text);
    }
}

// Shows the holders of the mark under the pointer or with the focus.
function wireTip(container, tip) {
    const show = event => {
        const mark = event.target.closest && event.target.closest("[data-tip]");
        if (!mark) return;
        tip.textContent = mark.dataset.tip;
        const box = mark.getBoundingClientRect();
        const frame = container.getBoundingClientRect();
        tip.hidden = false;
        const left = Math.min(Math.max(0, box.left - frame.left - tip.offsetWidth / 2),
                              Math.max(0, frame.width - tip.offsetWidth));
        tip.style.left = `${left}px`;
        tip.style.top = `${box.top - frame.top - tip.offsetHeight - 4}px`;
    };
    const hide = () => { tip.hidden = true; };
    container.addEventListener("mouseover", show);
    container.addEventListener("focusin", show);
    container.addEventListener("mouseout", hide);
    container.addEventListener("focusout", hide);
}

// Draws the snapshots (objects of the list document) into container. plan: a Map of
// snapshot name to "keep" or "delete", or null.
export function drawTimeline(container, tip, snapshots, plan) {
    if (!container.dataset.wired) {
        wireTip(container, tip);
        container.dataset.wired = "1";
    }
    const width = Math.max(280, container.clientWidth || 600);
    const dated = snapshots.filter(s => typeof s.epoch === "number");
    const svg = el("svg", { width, height: HEIGHT, viewBox: `0 0 ${width} ${HEIGHT}`, role: "group" });
    const held = dated.filter(s => s.holders.length).length;
    svg.setAttribute("aria-label", `${dated.length} snapshots on the time line, ${held} held`);
    if (dated.length === 0) {
        const text = el("text", { x: width / 2, y: BASE, "text-anchor": "middle", class: "tick" });
        text.textContent = "no snapshots";
        svg.append(text);
        container.replaceChildren(svg);
        return;
    }
    let t0 = Infinity;
    let t1 = -Infinity;
    for (const s of dated) {
        t0 = Math.min(t0, s.epoch);
        t1 = Math.max(t1, s.epoch);
    }
    const x = t => (t1 === t0 ? width / 2 : PAD + (width - 2 * PAD) * (t - t0) / (t1 - t0));
    axis(svg, t0, t1, width);
    // Held marks last, so that they lie on top and come in time order in the tab order.
    const sorted = [...dated].sort((a, b) => a.epoch - b.epoch);
    const plain = el("g");
    const heldGroup = el("g");
    for (const s of sorted) {
        const mark = markFor(s, x(s.epoch).toFixed(1), plan ? plan.get(s.name) : null);
        (s.holders.length ? heldGroup : plain).append(mark);
    }
    svg.append(plain, heldGroup);
    container.replaceChildren(svg);
}
