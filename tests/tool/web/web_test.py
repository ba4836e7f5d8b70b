#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The web page in a real browser, inside the sandbox (run by sandbox-run as root).

web_test.py BUILD_DIR KAVISNAP: installs the page's install component into a scratch prefix,
shows it to a cockpit-ws started here on 127.0.0.1 (the machine's Cockpit files with the
page added, bound over /usr/share/cockpit in this mount namespace only), and drives Debian's
headless chromium through chromedriver on real btrfs volumes. What the page shows is
compared with what the tool answers. Screenshots of every view go to
BUILD_DIR/web-screenshots. A missing browser or cockpit-ws is a skip (status 77), a failure
under CI=true.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
KAVISNAP = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
HERE = os.path.dirname(os.path.abspath(__file__))
SHOTS = os.path.join(BUILD, "web-screenshots")
COCKPIT_WS = "/usr/lib/cockpit/cockpit-ws"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SCRATCH = "/tmp/web-test"
BIN = os.path.join(SCRATCH, "bin")
TEST_USER, TEST_UID, TEST_PASSWORD = "kaviweb", 4242, "not-an-admin-7"
MANY = 1000


def skip_or_fail(reason):
    print(f"web_test: {reason}", file=sys.stderr)
    if os.environ.get("CI") == "true":
        print("web_test: CI=true, so this is a failure, not a skip", file=sys.stderr)
        sys.exit(1)
    print("web_test: skipping", file=sys.stderr)
    sys.exit(77)


def check_prerequisites():
    for path, package in [(COCKPIT_WS, "cockpit-ws"), ("/usr/bin/cockpit-bridge", "cockpit-bridge"),
                          (CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")]:
        if not os.path.exists(path):
            skip_or_fail(f"{path} is missing (Debian package {package})")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip_or_fail("python3-selenium is not installed")
    if os.environ.get("KAVI_SANDBOX") != "1":
        skip_or_fail("runs only inside tests/sandbox/sandbox-run")


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def tool(*args, check=True):
    """The tool's JSON answer, run as the page runs it (by name, through PATH)."""
    args = list(args)
    end = args.index("--") if "--" in args else len(args)
    p = subprocess.run(["kavisnap", *args[:end], "--json", *args[end:]], capture_output=True, text=True,
                       env={**os.environ, "PATH": f"{BIN}:{os.environ['PATH']}"})
    if check and p.returncode != 0:
        raise AssertionError(f"kavisnap {' '.join(args)}: {p.returncode} {p.stdout} {p.stderr}")
    return json.loads(p.stdout)


def sanitized_build():
    """A build with a sanitizer runs the tool several times slower: its times say nothing."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return False
    return any(f"{o}:BOOL=ON" in cache for o in ("KAVI_SANITIZE", "KAVI_TSAN"))


def tool_plain(*args):
    """A command that prints no document (attr set)."""
    subprocess.run(["kavisnap", *args], check=True, capture_output=True,
                   env={**os.environ, "PATH": f"{BIN}:{os.environ['PATH']}"})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_volume(name):
    sh("btrfs", "-q", "subvolume", "create", f"/.pool/{name}")
    os.makedirs(f"/{name}", exist_ok=True)
    sh("mount", "--bind", f"/.pool/{name}", f"/{name}")


def add_snapshots(volume, epochs):
    """Snapshots at the given past times: real read-only snapshots in the snapshot directory,
    recorded by the tool's own repair (which adopts them). Names carry their second, so this
    makes in seconds what creation at the present moment could only make one per second."""
    tool("create", volume, "--desc", "base")  # makes the snapshot directory
    snapdir = f"/{volume}/@volumesnap"
    for t in epochs:
        name = time.strftime("GMT-%Y.%m.%d-%H.%M.%S", time.gmtime(t))
        sh("btrfs", "-q", "subvolume", "snapshot", "-r", f"/{volume}", f"{snapdir}/{name}")
    tool("check", volume, "--repair", check=False)
    return [time.strftime("GMT-%Y.%m.%d-%H.%M.%S", time.gmtime(t)) for t in epochs]


def install_page():
    """The Cockpit component installed as a distribution would, into a scratch prefix, then
    seen by cockpit-ws and every bridge in its place among the machine's Cockpit files."""
    prefix = os.path.join(SCRATCH, "prefix")
    sh("cmake", "--install", BUILD, "--prefix", prefix, "--component", "Cockpit")
    share = os.path.join(SCRATCH, "cockpit")
    shutil.copytree("/usr/share/cockpit", share, symlinks=True)
    shutil.copytree(os.path.join(prefix, "share/cockpit/kavisnap"), os.path.join(share, "kavisnap"))
    sh("mount", "--bind", share, "/usr/share/cockpit")
    os.makedirs(BIN, exist_ok=True)
    os.symlink(KAVISNAP, os.path.join(BIN, "kavisnap"))


def add_test_user():
    """A local user without administrative rights, on copies of the account files bound over
    the read-only ones of this mount namespace."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    for f in ["passwd", "shadow", "group"]:
        shutil.copy(f"/etc/{f}", f"{SCRATCH}/{f}")
    home = f"{SCRATCH}/{TEST_USER}"
    os.makedirs(home)
    os.chown(home, TEST_UID, TEST_UID)
    hashed = crypt.crypt(TEST_PASSWORD, crypt.mksalt(crypt.METHOD_SHA512))
    with open(f"{SCRATCH}/passwd", "a") as f:
        f.write(f"{TEST_USER}:x:{TEST_UID}:{TEST_UID}:web test:{home}:/bin/sh\n")
    with open(f"{SCRATCH}/shadow", "a") as f:
        f.write(f"{TEST_USER}:{hashed}:20000:0:99999:7:::\n")
    with open(f"{SCRATCH}/group", "a") as f:
        f.write(f"{TEST_USER}:x:{TEST_UID}:\n")
    for f in ["passwd", "shadow", "group"]:
        sh("mount", "--bind", f"{SCRATCH}/{f}", f"/etc/{f}")


def start_cockpit(port, local_session):
    args = [COCKPIT_WS, "--no-tls", "--address", "127.0.0.1", "--port", str(port)]
    if local_session:
        args.append("--local-session=cockpit-bridge")
    env = {**os.environ, "PATH": f"{BIN}:{os.environ['PATH']}"}
    with open(f"{SCRATCH}/cockpit-ws-{port}.log", "w") as log:
        proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"cockpit-ws did not listen on port {port}")


def start_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,1000", f"--user-data-dir={SCRATCH}/chromium",
              "--no-first-run", "--disable-extensions", "--lang=en-US"]:
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(CHROMEDRIVER, log_output=f"{SCRATCH}/chromedriver.log") \
        if "log_output" in Service.__init__.__code__.co_varnames else \
        Service(CHROMEDRIVER, log_path=f"{SCRATCH}/chromedriver.log")
    return webdriver.Chrome(service=service, options=options)


class Page:
    """The browser on one cockpit-ws, with the helpers the tests share."""

    def __init__(self, driver, port):
        self.d = driver
        self.base = f"http://127.0.0.1:{port}/cockpit/@localhost/kavisnap/index.html"

    def open(self, volume=None):
        self.d.get(self.base + (f"?volume={volume}" if volume else ""))
        self.wait(lambda: self.js("return window.kavisnapReady !== undefined"), "the page to load")
        return self.js("return window.kavisnapReady")

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def wait(self, cond, what, timeout=30):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = cond()
                if last:
                    return last
            except Exception as e:  # the page is changing under the query
                last = e
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r}); "
                             f"error line: {self.text('error-text')!r}, status: {self.text('status')!r}; "
                             f"browser console: {self.console()}")

    def console(self):
        try:
            return [e["message"] for e in self.d.get_log("browser")]
        except Exception as e:
            return f"unavailable ({e})"

    def el(self, id_):
        return self.d.find_element("id", id_)

    def text(self, id_):
        try:
            return self.el(id_).text
        except Exception:
            return ""

    def click(self, id_):
        self.el(id_).click()

    def idle(self):
        """No operation runs: the action buttons are enabled again."""
        self.wait(lambda: not self.js(
            "return [...document.querySelectorAll('[data-action]')].some(b => b.disabled)"), "the page to be idle")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.d.save_screenshot(os.path.join(SHOTS, f"{name}.png"))

    def tab(self, name):
        self.click(f"tab-{name}")
        self.wait(lambda: self.el(f"view-{name}").is_displayed(), f"the {name} view")

    def select_rows(self, names):
        for n in names:
            box = self.d.find_element("css selector", f'#snapshots input[data-name="{n}"]')
            if not box.is_selected():
                self.js("arguments[0].scrollIntoView({block: 'center'})", box)
                box.click()

    def dialog_ok(self):
        self.wait(lambda: self.el("dialog").is_displayed(), "the dialog")
        self.wait(lambda: self.el("dialog-ok").is_enabled(), "the dialog's OK button")
        self.click("dialog-ok")
        self.wait(lambda: not self.el("dialog").is_displayed(), "the dialog to close")

    def dialog_text(self):
        self.wait(lambda: self.el("dialog").is_displayed(), "the dialog")
        return self.el("dialog-body").text

    def table_names(self):
        return self.js("return [...document.querySelectorAll('#snapshots tbody tr')].map(r => r.dataset.name)")

    def axe(self, view):
        """axe-core over the page as it stands: no violation of any rule."""
        if not self.js("return typeof axe !== 'undefined'"):
            with open(os.path.join(HERE, "axe", "axe.min.js")) as f:
                self.js(f.read())
        result = self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document).then(r => done(r.violations.map(v => ({id: v.id, help: v.help,"
            " nodes: v.nodes.map(n => n.target.join(' ') + ': ' + n.failureSummary).slice(0, 5)}))),"
            " e => done([{id: 'axe-error', help: String(e), nodes: []}]));")
        if result:
            raise AssertionError(f"axe-core on the {view} view:\n" + json.dumps(result, indent=2))

    def press_tab_until(self, script, what, backwards=False, limit=400):
        """Moves the focus with the Tab key alone until the focused element matches."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        for _ in range(limit):
            if self.js(f"const e = document.activeElement; return !!({script});"):
                return
            chain = ActionChains(self.d)
            if backwards:
                chain.key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT)
            else:
                chain.send_keys(Keys.TAB)
            chain.perform()
        raise AssertionError(f"the Tab key never reached {what}")

    def keys(self, *keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.d).send_keys(*keys).perform()


class WebTest(unittest.TestCase):
    """One browser and one cockpit-ws for the whole run; the tests run in name order, each
    on the state the ones before it left."""

    @classmethod
    def setUpClass(cls):
        os.makedirs(SCRATCH, exist_ok=True)
        install_page()
        with open("/etc.defaults/kaviinfo.conf", "w") as f:
            f.write(f"max_snapshots_per_volume={MANY + 100}\n")
        for v in ["volume1", "backup1", "many1"]:
            make_volume(v)
        now = int(time.time())
        day = 86400
        cls.old = add_snapshots("volume1", [now - d * day for d in range(12, 2, -1)])
        for n in cls.old:
            tool_plain("attr", "set", "volume1", n, "cleanup", "timeline")
        tool_plain("attr", "set", "volume1", cls.old[1], "hide", "true")
        tool("hold", "volume1", cls.old[2], "backup")
        tool_plain("attr", "set", "volume1", cls.old[0], "snap_size", str(3 * 1024 * 1024 + 512 * 1024))
        add_snapshots("many1", [now - MANY * 3600 + i * 3600 for i in range(MANY - 1)])
        cls.port = free_port()
        cls.ws = start_cockpit(cls.port, local_session=True)
        cls.driver = start_browser()
        cls.page = Page(cls.driver, cls.port)
        cls.page.open("volume1")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.quit()
        for p in [getattr(cls, "ws", None), getattr(cls, "user_ws", None)]:
            if p:
                p.terminate()
                p.wait(10)

    def setUp(self):
        self.page.d.set_window_size(1280, 1000)

    def test_01_lists_what_the_tool_lists(self):
        p = self.page
        p.open("volume1")
        listed = tool("list", "volume1")["snapshots"]
        self.assertEqual(sorted(p.table_names()), sorted(s["name"] for s in listed))
        for s in listed:
            row = p.d.find_element("css selector", f'#snapshots tr[data-name="{s["name"]}"]').text
            self.assertIn(s["desc"], row)
            for holder in s["holders"]:
                self.assertIn(holder, row)
            self.assertIn("yes" if s["hidden"] else "no", row)
            if s["name"] == self.old[0]:
                self.assertEqual(s["size"], 3 * 1024 * 1024 + 512 * 1024)
                self.assertIn("3.5 MiB", row)
        marks = p.js("return document.querySelectorAll('#timeline .mark').length")
        self.assertEqual(marks, len(listed))
        hidden = p.js("return document.querySelectorAll('#timeline .mark.hidden').length")
        self.assertEqual(hidden, sum(1 for s in listed if s["hidden"]))
        held = p.js("return [...document.querySelectorAll('#timeline .mark.held')].map(m => m.getAttribute('aria-label'))")
        self.assertEqual(len(held), 1)
        self.assertIn("held by backup", held[0])
        # The newest is at the right.
        xs = p.js("return [...document.querySelectorAll('#timeline .mark circle')].map(c => +c.getAttribute('cx'))")
        self.assertEqual(xs, sorted(xs))
        # Focus shows the holders.
        p.js("document.querySelector('#timeline .mark.held').focus()")
        p.wait(lambda: p.el("timeline-tip").is_displayed() and "backup" in p.text("timeline-tip"), "the holders' tip")
        p.shot("snapshots")
        p.axe("snapshots")
        # Filter and sort.
        p.el("filter").send_keys("backup")
        p.wait(lambda: p.table_names() == [self.old[2]], "the filter")
        p.el("filter").clear()
        p.el("filter").send_keys(" ")
        p.js("document.getElementById('filter').value = ''; document.getElementById('filter').dispatchEvent(new Event('input'))")
        p.d.find_element("css selector", '#snapshots th[data-sort="name"] button').click()
        names = p.table_names()
        self.assertEqual(names, sorted(names))

    def test_02_create_with_the_keyboard(self):
        from selenium.webdriver.common.keys import Keys
        p = self.page
        p.open("volume1")
        before = {s["name"] for s in tool("list", "volume1")["snapshots"]}
        p.js("document.activeElement && document.activeElement.blur()")
        p.press_tab_until("e.id === 'act-create'", "the create button")
        p.keys(Keys.ENTER)
        p.wait(lambda: p.js("return document.activeElement.id") == "create-desc", "the description field")
        p.keys("made from the page")
        p.press_tab_until("e.id === 'create-hide'", "the hidden box")
        p.keys(Keys.SPACE)
        p.shot("create-dialog")
        p.axe("create dialog")
        p.press_tab_until("e.id === 'dialog-ok'", "the OK button")
        p.keys(Keys.ENTER)
        p.wait(lambda: "Created" in p.text("status"), "the creation")
        after = tool("list", "volume1")["snapshots"]
        new = [s for s in after if s["name"] not in before]
        self.assertEqual(len(new), 1)
        self.assertEqual(new[0]["desc"], "made from the page")
        self.assertTrue(new[0]["hidden"])
        p.wait(lambda: new[0]["name"] in p.table_names(), "the new snapshot in the table")

    def test_02b_typed_text_is_never_an_option(self):
        p = self.page
        p.open("volume1")
        time.sleep(1.1)  # a new name needs a new second
        before = {s["name"] for s in tool("list", "volume1")["snapshots"]}
        p.click("act-create")
        p.wait(lambda: p.el("create-desc").is_displayed(), "the create dialog")
        p.el("create-desc").send_keys("--hide --force")
        p.dialog_ok()
        p.wait(lambda: "Created" in p.text("status"), "the creation")
        new = [s for s in tool("list", "volume1")["snapshots"] if s["name"] not in before]
        self.assertEqual([(s["desc"], s["hidden"]) for s in new], [("--hide --force", False)])
        p.wait(lambda: new[0]["name"] in p.table_names(), "the new snapshot in the table")
        p.select_rows([new[0]["name"]])
        p.click("act-hold")
        p.wait(lambda: p.el("hold-initiator").is_displayed(), "the hold dialog")
        p.el("hold-initiator").clear()
        p.el("hold-initiator").send_keys("--json")
        p.dialog_ok()
        p.wait(lambda: "Held" in p.text("status") or p.el("error").is_displayed(), "the hold")
        holders = tool("holds", "volume1", new[0]["name"])["holders"]
        self.assertEqual(holders, [{"initiator": "--json", "count": 1}])
        tool("drop", "volume1", new[0]["name"], "--", "--json")

    def test_03_hold_then_delete_is_refused_with_the_holder_named(self):
        p = self.page
        p.open("volume1")
        held, free = self.old[3], self.old[4]
        p.select_rows([held])
        p.click("act-hold")
        p.wait(lambda: p.el("hold-initiator").is_displayed(), "the hold dialog")
        p.el("hold-initiator").clear()
        p.el("hold-initiator").send_keys("web-backup")
        p.dialog_ok()
        p.wait(lambda: "Held" in p.text("status"), "the hold")
        self.assertEqual(tool("holds", "volume1", held)["holders"], [{"initiator": "web-backup", "count": 1}])
        p.wait(lambda: "web-backup" in p.d.find_element("css selector", f'#snapshots tr[data-name="{held}"]').text,
               "the holder in the table")
        p.select_rows([free])
        p.click("act-delete")
        body = p.dialog_text()
        self.assertRegex(body, f"{held}: would be refused: .*held by web-backup \\(1\\)")
        self.assertIn(f"{free}: would be deleted", body)
        p.shot("delete-dialog")
        p.axe("delete dialog")
        p.dialog_ok()
        p.wait(lambda: "not deleted" in p.text("status"), "the deletion's outcome")
        self.assertIn("web-backup (1)", p.text("status"))
        names = {s["name"] for s in tool("list", "volume1")["snapshots"]}
        self.assertIn(held, names)
        self.assertNotIn(free, names)

    def test_04_release(self):
        p = self.page
        p.open("volume1")
        held = self.old[3]
        p.select_rows([held])
        p.click("act-release")
        p.wait(lambda: p.el("release-initiator").is_displayed(), "the release dialog")
        from selenium.webdriver.support.ui import Select
        Select(p.el("release-initiator")).select_by_value("web-backup")
        p.dialog_ok()
        p.wait(lambda: "Released" in p.text("status"), "the release")
        self.assertEqual(tool("holds", "volume1", held)["holders"], [])

    def test_05_delete_with_the_keyboard(self):
        from selenium.webdriver.common.keys import Keys
        p = self.page
        p.open("volume1")
        victim = self.old[5]
        p.js("document.activeElement && document.activeElement.blur()")
        p.press_tab_until(f"e.dataset && e.dataset.name === '{victim}'", "the snapshot's box")
        p.keys(Keys.SPACE)
        p.press_tab_until("e.id === 'act-delete'", "the delete button", backwards=True)
        p.keys(Keys.ENTER)
        self.assertIn(f"{victim}: would be deleted", p.dialog_text())
        p.press_tab_until("e.id === 'dialog-ok'", "the OK button")
        p.keys(Keys.ENTER)
        p.wait(lambda: "Deleted" in p.text("status"), "the deletion")
        self.assertNotIn(victim, {s["name"] for s in tool("list", "volume1")["snapshots"]})

    def test_06_policy_set(self):
        p = self.page
        p.open("volume1")
        p.tab("retention")
        p.wait(lambda: p.el("policy-keep-last").is_displayed(), "the policy form")
        for key, value in [("keep-last", "2"), ("keep-daily", "3")]:
            p.el(f"policy-{key}").clear()
            p.el(f"policy-{key}").send_keys(value)
        p.click("policy-save")
        self.assertIn("set keep-last=2", p.dialog_text())
        p.dialog_ok()
        p.wait(lambda: "saved" in p.text("status"), "the policy to be saved")
        self.assertEqual(tool("policy", "volume1")["policy"], {"keep-last": "2", "keep-daily": "3"})

    def test_07_an_error_of_the_tool_reaches_the_page(self):
        p = self.page
        p.open("volume1")
        p.tab("retention")
        p.el("policy-keep-within").send_keys("forever")
        p.click("policy-save")
        p.dialog_ok()
        expected = tool("policy", "volume1", "keep-within=forever", check=False)["error"]
        p.wait(lambda: p.el("error").is_displayed(), "the error on the page")
        self.assertIn(expected["message"], p.text("error-text"))
        self.assertIn(expected["command"], p.text("error-text"))
        p.shot("error")
        p.axe("error")

    def test_08_prune_shows_the_plan_of_the_dry_run_first(self):
        p = self.page
        p.open("volume1")
        p.tab("retention")
        p.click("prune-plan")
        p.wait(lambda: p.d.find_elements("id", "prune-plan-table"), "the plan")
        dry = tool("prune", "volume1", "--dry-run")["plan"]
        shown = p.js("return [...document.querySelectorAll('#prune-plan-table tbody tr')].map(r => "
                     "[r.dataset.name, r.cells[2].textContent, r.cells[3].textContent])")
        self.assertEqual(shown, [[e["name"], e["action"], ", ".join(e["reasons"])] for e in dry])
        deletes = [e["name"] for e in dry if e["action"] == "delete"]
        self.assertTrue(deletes)
        coloured = p.js("return [...document.querySelectorAll('#timeline .mark.plan-delete')].length")
        self.assertEqual(coloured, len(deletes))
        p.tab("snapshots")
        p.shot("snapshots-with-plan")
        p.tab("retention")
        p.shot("retention")
        p.axe("retention")
        # A prune of the volume already running elsewhere: the tool refuses the second one,
        # and the page says so.
        import fcntl
        os.makedirs("/run/lock/kavisnap", mode=0o755, exist_ok=True)
        with open("/run/lock/kavisnap/volume1.prune", "w") as guard:
            fcntl.flock(guard, fcntl.LOCK_EX | fcntl.LOCK_NB)
            guard.write(f"{os.getpid()}\n")
            guard.flush()
            p.click("prune-run")
            p.dialog_ok()
            p.wait(lambda: p.el("error").is_displayed(), "the refusal of a second prune")
            self.assertIn("ERR_LOCK_TIMEOUT", p.text("error-text"))
            self.assertIn(f"process {os.getpid()}", p.text("error-text"))
            p.idle()
        self.assertTrue(set(deletes) <= {s["name"] for s in tool("list", "volume1")["snapshots"]})
        p.click("prune-run")
        p.dialog_ok()
        p.wait(lambda: p.d.find_elements("id", "prune-result"), "the prune's result")
        p.idle()
        left = {s["name"] for s in tool("list", "volume1")["snapshots"]}
        self.assertFalse(left & set(deletes))

    def test_09_replicate_to_a_second_volume(self):
        p = self.page
        p.open("volume1")
        p.tab("replication")
        from selenium.webdriver.support.ui import Select
        Select(p.el("repl-target")).select_by_value("backup1")
        plan = tool("replicate", "volume1", "--to", "backup1", "--dry-run")["plan"]
        self.assertTrue(plan)
        p.click("repl-run")
        body = p.dialog_text()
        self.assertIn(f"{len(plan)} snapshots would be sent", body)
        p.dialog_ok()
        # Started once: while it runs, the button cannot start it again.
        p.wait(lambda: p.d.find_elements("id", "repl-result"), "the replication's result", timeout=120)
        p.idle()
        received = [s["name"] for s in tool("list", "backup1")["snapshots"]]
        self.assertEqual(sorted(received), sorted(e["snapshot"] for e in plan))
        p.wait(lambda: "Last replicated to backup1: " + plan[-1]["snapshot"] in p.text("repl-base"), "the last result")
        p.shot("replication")
        p.axe("replication")

    def test_10_events_in_words(self):
        p = self.page
        p.open("volume1")
        p.tab("events")
        events = tool("events", "-n", "200")["events"]
        p.wait(lambda: len(p.d.find_elements("css selector", "#events li")) == len(events), "the events")
        first = p.d.find_elements("css selector", "#events li")[0].text
        self.assertIn(events[-1]["snapshot"], first)
        words = p.text("events")
        self.assertIn("snapshot deleted", words)
        self.assertIn("snapshot not deleted", words)
        self.assertIn("error", words)
        p.shot("events")
        p.axe("events")

    def test_11_narrow_screen_reaches_every_action(self):
        p = self.page
        p.d.set_window_size(360, 2200)
        p.open("volume1")
        width = p.js("return document.documentElement.clientWidth")
        for view, ids in [("snapshots", ["volume", "refresh", "act-create", "act-hold", "act-release", "act-delete", "filter"]),
                          ("retention", ["policy-save", "prune-plan", "prune-run"]),
                          ("replication", ["repl-target", "repl-plan", "repl-run"])]:
            p.tab(view)
            for id_ in ids:
                box = p.js("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                           "return [r.left, r.right, r.width];", id_)
                self.assertGreater(box[2], 0, id_)
                self.assertGreaterEqual(box[0], 0, id_)
                self.assertLessEqual(box[1], width, f"{id_} lies beyond the {width} px wide screen")
            if view == "snapshots":
                p.d.set_window_size(360, 1400)
                p.shot("narrow-360px")
                p.axe("narrow snapshots")
                p.d.set_window_size(360, 2200)

    def test_12_a_thousand_snapshots_load_in_under_a_second(self):
        p = self.page
        self.assertEqual(len(tool("list", "many1")["snapshots"]), MANY)
        times = [p.open("many1") for _ in range(3)]
        self.assertEqual(len(p.table_names()), MANY)
        print(f"web_test: page load with {MANY} snapshots: {', '.join(f'{t:.0f}' for t in times)} ms",
              file=sys.stderr)
        if sanitized_build():
            print("web_test: a sanitizer build: the load time is not judged", file=sys.stderr)
        else:
            self.assertLess(sorted(times)[1], 1000)
        p.shot("many")

    def test_13_a_user_without_administrative_access_gets_the_note(self):
        add_test_user()
        port = free_port()
        type(self).user_ws = start_cockpit(port, local_session=False)
        p = Page(self.page.d, port)
        p.d.delete_all_cookies()
        p.d.get(p.base)
        p.wait(lambda: p.el("login-user-input").is_displayed(), "the login page")
        p.el("login-user-input").send_keys(TEST_USER)
        p.el("login-password-input").send_keys(TEST_PASSWORD)
        p.click("login-button")
        p.wait(lambda: p.js("return window.kavisnapReady !== undefined"), "the page after the login")
        p.wait(lambda: p.el("admin-note").is_displayed(), "the note")
        self.assertFalse(p.el("app").is_displayed())
        self.assertIn("Administrative access is needed", p.text("admin-note"))
        p.shot("not-administrator")
        p.axe("not-administrator")


if __name__ == "__main__":
    check_prerequisites()
    # Further arguments go to unittest (-k PATTERN runs the matching tests only).
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]], exit=True)
