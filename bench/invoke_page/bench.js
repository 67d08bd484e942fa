// One round trip per "bench:go": get_state, and as soon as its reply is here, "bench:mark", so the worker
// times the reply's way to the page and the next call's way back on its own clock.
const { invoke, listen } = window.ombrel;

listen("bench:go", async () => {
  try {
    await invoke("get_state", {});
    await invoke("bench:mark", { ok: true });
  } catch (error) {
    await invoke("bench:mark", { ok: false, error: String(error) });
  }
});

invoke("bench:ready", {});
