// Entry point: error listeners first, then the root.

import { render } from "preact";

import "virtual:fonts.css";
import "./styles/app.css";
import { installPageErrorListeners } from "./errors";
import { Root } from "./root";

installPageErrorListeners(window);

// The first screen is laid out in the page's own faces: a first layout in stand-in faces would load system
// fonts that then stay in memory, and shift the text when the real ones arrive.
const FIRST_FACES = ["1em 'Onest Variable'", "1em 'JetBrains Mono'"];

const rootElement = document.getElementById("root");
if (rootElement) {
  void Promise.all(FIRST_FACES.map((face) => document.fonts.load(face)))
    .catch(() => undefined)
    .then(() => render(<Root rootElement={rootElement} />, rootElement));
}
