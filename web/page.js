// SPDX-License-Identifier: LGPL-2.1-or-later
// What every view shares: the chosen volume and its last list, the error and status lines,
// the confirmation dialog, and the guard that lets one long operation run per volume.
import { describeError, kavisnap, ToolError } from "./tool.js";

export const state = {
    volume: null,
    volumes: [],
    snapshots: [],
    plan: null,          // Map name -> "keep" | "delete" of the last prune plan shown
    running: new Set(),  // volumes with an operation under way
};

export const $ = id => document.getElementById(id);

// A DOM element with text and attributes; children may be strings or nodes.
export function h(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
        if (k === "class") node.className = v;
        else if (v !== false && v !== null && v !== undefined) node.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
}

const listeners = { admin: [], changed: [] };
export function on(event, fn) { listeners[event].push(fn); }
export function emit(event, ...args) { for (const fn of listeners[event]) fn(...args); }

export function showError(err) {
    if (err instanceof ToolError && err.admin) {
        emit("admin");
        return;
    }
    $("error-text").textContent = describeError(err);
    $("error").hidden = false;
}

export function clearError() {
    $("error").hidden = true;
    $("error-text").textContent = "";
}

export function say(text) {
    $("status").textContent = text;
}

// Runs the tool; a failure is shown and rethrown, so that callers stop where they are.
export async function tool(args) {
    try {
        return await kavisnap(args);
    } catch (err) {
        showError(err);
        throw err;
    }
}

function setActionsDisabled(disabled) {
    for (const b of document.querySelectorAll("[data-action]")) b.disabled = disabled;
}

// Runs fn as the one operation of the volume: the action buttons stay disabled until it
// ends, and a second start while it runs is refused. progress: {box, text} elements that
// show how long it has been running.
export async function exclusive(label, fn, progress = null) {
    const volume = state.volume;
    if (state.running.has(volume)) {
        say(`${volume}: another operation is still running`);
        return undefined;
    }
    state.running.add(volume);
    setActionsDisabled(true);
    clearError();
    const started = Date.now();
    let timer = null;
    if (progress) {
        const tick = () => {
            progress.text.textContent = `${label}: running for ${Math.round((Date.now() - started) / 1000)} s`;
        };
        tick();
        progress.box.hidden = false;
        timer = setInterval(tick, 1000);
    }
    try {
        return await fn();
    } catch (err) {
        if (!(err instanceof ToolError)) showError(err);  // the tool's own are said already
        return undefined;
    } finally {
        if (timer) clearInterval(timer);
        if (progress) progress.box.hidden = true;
        state.running.delete(volume);
        setActionsDisabled(false);
    }
}

// The confirmation dialog. body: nodes to show; returns true when confirmed. onOpen may
// return false to keep the OK button disabled (nothing to do).
export function confirmDialog({ title, body, ok = "OK", danger = false, okEnabled = true, check = null }) {
    const dialog = $("dialog");
    $("dialog-title").textContent = title;
    $("dialog-body").replaceChildren(...body);
    const okButton = $("dialog-ok");
    okButton.textContent = ok;
    okButton.className = danger ? "danger" : "";
    okButton.disabled = !okEnabled;
    return new Promise(resolve => {
        const finish = value => {
            dialog.removeEventListener("close", onClose);
            $("dialog-cancel").removeEventListener("click", onCancel);
            $("dialog-form").removeEventListener("submit", onSubmit);
            resolve(value);
        };
        const onClose = () => finish(dialog.returnValue === "ok");
        const onCancel = () => dialog.close("cancel");
        const onSubmit = event => {
            const problem = check ? check() : null;
            if (problem) {
                event.preventDefault();
                say(problem);
            }
        };
        dialog.addEventListener("close", onClose);
        $("dialog-cancel").addEventListener("click", onCancel);
        $("dialog-form").addEventListener("submit", onSubmit);
        dialog.returnValue = "";
        dialog.showModal();
        const first = $("dialog-body").querySelector("input, select, textarea");
        (first || (okEnabled ? okButton : $("dialog-cancel"))).focus();
    });
}
