// A small W3C WebDriver client over fetch, enough to drive the launcher through
// WebKitWebDriver: sessions, scripts, window rectangles, screenshots and elements.

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// Key values of the WebDriver keyboard for the keys the tests press.
export const Keys = {
  ALT: "\uE00A",
  ESCAPE: "\uE00C",
  LEFT: "\uE012",
  RIGHT: "\uE014",
};

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path} -> ${status}: ${value?.error ?? ""} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

// No command of ours runs longer than the driver's script timeout (30 s); one that gets no
// answer at all means a browser that is stuck or gone, which the driver may wait on for
// ever. It fails after this long, naming the command, instead of hanging the test.
const ANSWER_LIMIT_MS = 180000;

async function request(base, method, path, body) {
  let response;
  let text;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ANSWER_LIMIT_MS),
    });
    text = await response.text();
  } catch (error) {
    if (error.name !== "TimeoutError") throw error;
    throw new Error(`${method} ${path} got no answer from the driver in ${ANSWER_LIMIT_MS / 1000} s`);
  }
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = { value: { error: "unreadable answer", message: text } };
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed?.value);
  return parsed?.value;
}

// Waits until the driver at `base` answers its status request.
export async function waitForDriver(base, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      const status = await request(base, "GET", "/status");
      if (status?.ready !== undefined) return;
    } catch (error) {
      if (Date.now() > until) throw new Error(`WebDriver at ${base} did not start: ${error.message}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  // `binary` is started by the driver with `args`; the program must accept "--automation".
  // `capabilities` adds further requested capabilities (e.g. pageLoadStrategy "none" hands
  // the session over before the page has loaded).
  static async create(base, { binary, args = ["--automation"], capabilities = {} }) {
    const value = await request(base, "POST", "/session", {
      capabilities: { alwaysMatch: { ...capabilities, "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(base, value.sessionId);
  }

  call(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  delete() {
    return this.call("DELETE", "");
  }

  url() {
    return this.call("GET", "/url");
  }

  title() {
    return this.call("GET", "/title");
  }

  // The script is a function body: `arguments` holds `args`.
  executeScript(script, args = []) {
    return this.call("POST", "/execute/sync", { script, args });
  }

  // The script ends by calling the last of its `arguments` with the result.
  executeAsyncScript(script, args = []) {
    return this.call("POST", "/execute/async", { script, args });
  }

  setScriptTimeout(ms) {
    return this.call("POST", "/timeouts", { script: ms });
  }

  windowRect() {
    return this.call("GET", "/window/rect");
  }

  setWindowRect(rect) {
    return this.call("POST", "/window/rect", rect);
  }

  minimize() {
    return this.call("POST", "/window/minimize", {});
  }

  // PNG bytes of the page as shown. WebKit takes the picture at the page's next
  // presentation update, which a page with nothing moving never makes; a short run of
  // frames that touch a custom property (drawing nothing) brings one about.
  async screenshot() {
    await this.executeScript(
      `const root = document.documentElement;
       let frame = 0;
       const tick = () => {
         if (++frame < 120) {
           root.style.setProperty("--webdriver-frame", String(frame));
           requestAnimationFrame(tick);
         } else {
           root.style.removeProperty("--webdriver-frame");
         }
       };
       requestAnimationFrame(tick);`,
    );
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }

  async findElement(css) {
    const value = await this.call("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT_KEY];
  }

  async findElements(css) {
    const value = await this.call("POST", "/elements", { using: "css selector", value: css });
    return value.map((item) => item[ELEMENT_KEY]);
  }

  elementText(element) {
    return this.call("GET", `/element/${element}/text`);
  }

  elementRect(element) {
    return this.call("GET", `/element/${element}/rect`);
  }

  click(element) {
    return this.call("POST", `/element/${element}/click`, {});
  }

  // Types `text` into the element (focusing it first), as keystrokes.
  sendKeys(element, text) {
    return this.call("POST", `/element/${element}/value`, { text });
  }

  clear(element) {
    return this.call("POST", `/element/${element}/clear`, {});
  }

  performActions(actions) {
    return this.call("POST", "/actions", { actions });
  }

  releaseActions() {
    return this.call("DELETE", "/actions");
  }

  // Presses `key` while holding `modifiers` (values of Keys), on the focused element.
  async pressKey(key, modifiers = []) {
    const down = [...modifiers, key].map((value) => ({ type: "keyDown", value }));
    const up = [key, ...modifiers.slice().reverse()].map((value) => ({ type: "keyUp", value }));
    await this.performActions([{ type: "key", id: "keyboard", actions: [...down, ...up] }]);
    await this.releaseActions();
  }
}
