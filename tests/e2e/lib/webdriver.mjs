// A small W3C WebDriver client over fetch, enough to drive the launcher through
// WebKitWebDriver: sessions, scripts, window rectangles, screenshots and elements.

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path} -> ${status}: ${value?.error ?? ""} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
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
  static async create(base, { binary, args = ["--automation"] }) {
    const value = await request(base, "POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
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

  // PNG bytes of the page as shown.
  async screenshot() {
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
}
