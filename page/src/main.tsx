// Entry point: error listeners first, then the root.

import { render } from "preact";

import "virtual:fonts.css";
import "./styles/app.css";
import { installPageErrorListeners } from "./errors";
import { Root } from "./root";

installPageErrorListeners(window);

// The page is laid out in its own faces from the first screen on: text laid out while a face it needs
// still loads is drawn in a stand-in, a system font that then stays in memory, and shifts when the real
// face arrives. So every face is loaded first, the subsets for rarer characters (accented names, the
// checklist's tick) too: they are few and small.
const rootElement = document.getElementById("root");
if (rootElement) {
  void Promise.all([...document.fonts].map((face) => face.load()))
    .catch(() => undefined)
    .then(() => render(<Root rootElement={rootElement} />, rootElement));
}
