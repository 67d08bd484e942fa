// Drives the shell test from inside the page: every finding goes back through the bridge as "report".
const { invoke, listen } = window.ombrel;
const report = (name, value) => invoke("report", { name, value });

report("csp", { inlineScriptRan: window.inlineScriptRan === true });

invoke("echo", { text: 'héllo "quoted" \\ <tag>', list: [1, 2.5, null, true] }).then(
  (reply) => report("echo", reply),
  (error) => report("echo", { error }),
);

invoke("no_such_command", {}).then(
  (reply) => report("unknown", { reply }),
  (error) => report("unknown", { error }),
);

invoke("failing", {}).then(
  (reply) => report("failing", { reply }),
  (error) => report("failing", { error }),
);

fetch("/style.css").then(
  (response) => report("fetch", { status: response.status, type: response.headers.get("content-type") }),
  (error) => report("fetch", { error: String(error) }),
);

listen("worker://state", (payload) => report("event", payload));

listen("test:navigate", (url) => {
  window.location.href = url;
});

listen("test:open-window", (url) => {
  const opened = window.open(url, "_blank");
  report("open-window", { opened: opened !== null });
});

listen("test:ping", (n) => report("pong", n));

// A large payload: only its number comes back, so the reply costs nothing next to it.
listen("test:bulk", (payload) => report("bulk", payload.n));

listen("test:height", (height) => {
  document.body.style.height = `${height}px`;
});

report("ready", { href: window.location.href });
