// Colour arithmetic for the contrast checks, run in the test page: what a person sees of a colour painted
// in an element, laid over the backgrounds behind it and faded by every opacity on the way, and the
// contrast ratio of two colours (WCAG 2).

// Installs `window.__colours` in the page (through the debugging protocol: the page's security policy
// refuses injected script elements).
export function installColours(page) {
  return page.evaluate(() => {
    if (window.__colours) return;
    const parse = (text) => {
      const match = text.match(/rgba?\(([\d.]+)[ ,]+([\d.]+)[ ,]+([\d.]+)(?:[ ,/]+([\d.]+))?\)/);
      if (!match) throw new Error(`unexpected colour ${text}`);
      return { r: +match[1], g: +match[2], b: +match[3], a: match[4] === undefined ? 1 : +match[4] };
    };
    // `top` painted over `below`, both possibly see-through.
    const over = (top, below) => {
      const a = top.a + below.a * (1 - top.a);
      if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
      const mix = (one, two) => (one * top.a + two * below.a * (1 - top.a)) / a;
      return { r: mix(top.r, below.r), g: mix(top.g, below.g), b: mix(top.b, below.b), a };
    };
    const CLEAR = { r: 0, g: 0, b: 0, a: 0 };
    const WHITE = { r: 255, g: 255, b: 255, a: 1 };
    // `colour` painted inside `element`, over its own background, as a person sees it: each box on the
    // way out adds its background under it and fades it by its opacity; the window shows white behind.
    const seen = (element, colour = CLEAR) => {
      let paint = colour;
      for (let node = element; node; node = node.parentElement) {
        const style = getComputedStyle(node);
        paint = over(paint, parse(style.backgroundColor));
        paint = { ...paint, a: paint.a * Number(style.opacity) };
      }
      return over(paint, WHITE);
    };
    // `colour` painted just outside `element` (its outline), as a person sees it.
    const seenOutside = (element, colour) => {
      const faded = { ...colour, a: colour.a * Number(getComputedStyle(element).opacity) };
      return element.parentElement ? seen(element.parentElement, faded) : over(faded, WHITE);
    };
    // What is around `element`: the colour behind it, without its own background.
    const around = (element) => (element.parentElement ? seen(element.parentElement) : WHITE);
    const luminance = ({ r, g, b }) =>
      [r, g, b]
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (one, two) => {
      const [light, dark] = [luminance(one), luminance(two)].sort((x, y) => y - x);
      return (light + 0.05) / (dark + 0.05);
    };
    const hex = ({ r, g, b }) => `#${[r, g, b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
    // One fault line when `colour` against `background` falls below `least`, else null.
    const fault = (what, colour, background, least) => {
      const value = ratio(colour, background);
      return value < least ? `${what}: ${value.toFixed(2)}:1, ${hex(colour)} on ${hex(background)}` : null;
    };
    Object.defineProperty(window, "__colours", { value: { parse, over, seen, seenOutside, around, ratio, hex, fault } });
  });
}
