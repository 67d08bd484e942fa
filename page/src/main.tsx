// Entry point: error listeners first, then the root.

import { render } from "preact";

import "virtual:fonts.css";
import "./styles/app.css";
import { installPageErrorListeners } from "./errors";
import { Root } from "./root";

installPageErrorListeners(window);
const rootElement = document.getElementById("root");
if (rootElement) render(<Root rootElement={rootElement} />, rootElement);
