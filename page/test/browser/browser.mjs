// How the browser tests start Debian's Chromium: headless, without what they don't use.

// Every tab's window loads the address bar's suggestion popups, pages of the browser's own, in a
// renderer of their own: four fifths of what a fresh tab costs. Chromium reads only the last
// --disable-features, so this one repeats what playwright-core 1.66 turns off with its own.
const FEATURES_OFF = [
  "WebUIOmniboxPopup",
  "WebUIOmniboxAimPopup",
  // playwright-core's
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable",
  "LensOverlay",
  "MediaRouter",
  "PaintHolding",
  "SuppressFullscreenFromUnfocusedView",
  "ThirdPartyStoragePartitioning",
  "AvoidCorsURLLoaderRestartOnRedirect",
  "TcpPortRandomizationWin",
  "OptimizationHints",
  "NetworkTimeServiceQuerying",
  "AimEnabled",
  "PreconnectToSearch",
];

export function browserOptions() {
  return {
    executablePath: process.env.OMBREL_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // The tests load one origin: isolating sites only swaps renderer processes as tabs are reused,
      // a quarter of the suite's CPU.
      "--disable-site-isolation-trials",
      `--disable-features=${FEATURES_OFF.join(",")}`,
    ],
  };
}
