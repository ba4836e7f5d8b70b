// SPDX-License-Identifier: LGPL-2.1-or-later
// The page's one way to the machine: kavisnap with --json, run as root through the bridge,
// with an argv array (never a shell line). Every answer is a parsed JSON document; every
// failure becomes a ToolError that carries the tool's own `error` object, so the page can
// say what the tool said.

export class ToolError extends Error {
    // error: {command, message, code: {name, number} | null}; admin: the bridge refused root.
    constructor(error, { admin = false, exitStatus = null } = {}) {
        super(error.message);
        this.error = error;
        this.admin = admin;
        this.exitStatus = exitStatus;
    }
}

// Problems of the bridge (not of the tool) that mean "no administrative access".
const ADMIN_PROBLEMS = new Set(["access-denied", "not-authorized", "authentication-failed"]);

function parseDocument(text) {
    try {
        const doc = JSON.parse(text);
        return doc && typeof doc === "object" ? doc : null;
    } catch (e) {
        return null;
    }
}

function bridgeError(args, ex) {
    const problem = ex.problem || null;
    if (ADMIN_PROBLEMS.has(problem))
        return new ToolError({ command: args[0], message: "administrative access is needed", code: null },
                             { admin: true });
    let message = ex.message || String(ex);
    if (problem === "not-found") message = "kavisnap is not installed on this machine";
    return new ToolError({ command: args[0], message, code: null },
                         { exitStatus: ex.exit_status ?? null });
}

// Runs `kavisnap ARGS... --json`. Resolves with the document; a document without `error`
// from a command that exited non-zero (a delete with a refusal, a prune with a failed
// deletion) resolves too, with `failed: true`, because its results say what happened.
// Text a person typed is passed after "--" (positionals) or as --option=VALUE, so that it
// can never be read as an option of the tool; --json therefore goes before any "--".
export function kavisnap(args) {
    const end = args.indexOf("--");
    const argv = end < 0 ? ["kavisnap", ...args, "--json"]
                         : ["kavisnap", ...args.slice(0, end), "--json", ...args.slice(end)];
    let out = "";
    return new Promise((resolve, reject) => {
        const proc = cockpit.spawn(argv, { superuser: "require", err: "message" });
        proc.stream(data => { out += data; });
        proc.then(() => {
            const doc = parseDocument(out);
            if (doc) resolve(doc);
            else reject(new ToolError({ command: args[0], message: "no JSON document in the answer", code: null }));
        }, ex => {
            const doc = parseDocument(out);
            if (doc && doc.error) reject(new ToolError(doc.error, { exitStatus: ex.exit_status ?? null }));
            else if (doc && ex.exit_status) resolve({ ...doc, failed: true });
            else reject(bridgeError(args, ex));
        });
    });
}

// "prune: the target volume is full (ERR_NO_SPACE)"
export function describeError(err) {
    const e = err instanceof ToolError ? err.error : { command: null, message: String(err), code: null };
    let text = e.command ? `${e.command}: ${e.message}` : e.message;
    if (e.code && e.code.name && !String(e.message).includes(e.code.name)) text += ` (${e.code.name})`;
    return text;
}
