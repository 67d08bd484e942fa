// The root of the page: follows the pushed view, picks the screen, catches errors and reports the height
// of what it shows so the worker can size the window.

import { Component, type ComponentChildren } from "preact";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { invoke, invokeQuietly, listen } from "./bridge";
import { setPageErrorSink, type PageError } from "./errors";
import { FocusKeeperProvider, useFocusKeeper } from "./focus";
import { errorDetails } from "./format";
import { MainPanel } from "./panel";
import { useRevealFocus } from "./reveal";
import { OnboardingScreen, PairingScreen, SetupScreen } from "./screens";
import { ReportScreen } from "./shared";
import type { CrashRecord, PanelView, Tab } from "./types";

const REMEASURE_METRICS_DELAY_MS = 350;

export function ErrorScreen({ error, onClose }: { error: PageError; onClose: () => void }) {
  return (
    <ReportScreen
      name="error"
      title="Something went wrong"
      body="This part of Ombrel hit a snag. Closing and reopening the panel usually fixes it."
      details={errorDetails(error.message, error.stack)}
      send={() => invoke("send_crash_report", { message: error.message, stack: error.stack })}
      dismissLabel="Close"
      onDismiss={onClose}
    />
  );
}

function CrashScreen({ record, onDismiss }: { record: CrashRecord; onDismiss: () => void }) {
  return (
    <ReportScreen
      name="crash"
      title="Welcome back"
      body="Ombrel closed by itself last time you used it."
      details={JSON.stringify(record, null, 2)}
      send={() => invoke("send_last_crash_report")}
      dismissLabel="Not now"
      onDismiss={onDismiss}
    />
  );
}

// Shows the error screen for a failure while rendering anything below it.
class ErrorBoundary extends Component<{ children: ComponentChildren }, { error: PageError | null }> {
  override state: { error: PageError | null } = { error: null };

  static override getDerivedStateFromError(error: unknown): { error: PageError } {
    return {
      error:
        error instanceof Error
          ? { message: error.message, stack: error.stack ?? null }
          : { message: String(error), stack: null },
    };
  }

  override render() {
    if (this.state.error) {
      return (
        <ErrorScreen
          error={this.state.error}
          onClose={() => this.setState({ error: null })}
        />
      );
    }
    return this.props.children;
  }
}

// Reports the height of the first screen box inside the root, when it changed by more than a pixel.
function useHeightReporting(rootElement: HTMLElement, screen: string | undefined) {
  const lastHeight = useRef(0);
  const measure = useCallback(() => {
    const box = rootElement.querySelector<HTMLElement>(".screen");
    if (!box) return;
    const height = Math.ceil(box.getBoundingClientRect().height);
    if (height > 0 && Math.abs(height - lastHeight.current) > 1) {
      lastHeight.current = height;
      invokeQuietly("set_panel_height", { height });
    }
  }, [rootElement]);

  // Measured as soon as the screen is laid out: the window is shown once the first height arrives, and a
  // hidden window's page gets no animation frames to run ordinary effects after.
  useLayoutEffect(() => {
    const observer = new ResizeObserver(() => measure());
    observer.observe(rootElement);
    measure();
    return () => observer.disconnect();
  }, [rootElement, screen, measure]);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const stop = listen("panel-remeasure", () => {
      measure();
      const timer = setTimeout(() => {
        timers.delete(timer);
        invokeQuietly("report_panel_metrics", {
          innerWidth: window.innerWidth,
          innerHeight: window.innerHeight,
          devicePixelRatio: window.devicePixelRatio,
        });
      }, REMEASURE_METRICS_DELAY_MS);
      timers.add(timer);
    });
    return () => {
      stop();
      for (const timer of timers) clearTimeout(timer);
    };
  }, [measure]);
}

export function Root({ rootElement }: { rootElement: HTMLElement }) {
  const [view, setView] = useState<PanelView | null>(null);
  const [localTab, setLocalTab] = useState<Tab | null>(null);
  // undefined: not known yet.
  const [crash, setCrash] = useState<CrashRecord | null | undefined>(undefined);
  const [pageError, setPageError] = useState<PageError | null>(null);
  const localTabRef = useRef<Tab | null>(null);

  const chooseLocalTab = (tab: Tab | null) => {
    localTabRef.current = tab;
    setLocalTab(tab);
  };

  // At mount, not after the first frame: the page loads in a hidden window, which gets no frames, and the
  // window is shown once the first view is drawn.
  useLayoutEffect(() => {
    let live = true;
    invoke("get_last_crash").then(
      (record) => live && setCrash(record && typeof record === "object" ? record : null),
      () => live && setCrash(null),
    );
    const removeSink = setPageErrorSink((error) => live && setPageError(error));
    // A push is newer than the answer to a get_state asked before it.
    let pushed = false;
    invoke("get_state").then((initial) => {
      if (live && !pushed) setView(initial);
    });
    const stop = listen("worker://state", (payload) => {
      if (!live) return;
      pushed = true;
      setView(payload);
      if (localTabRef.current !== null && payload.active_tab === localTabRef.current) chooseLocalTab(null);
    });
    return () => {
      live = false;
      removeSink();
      stop();
    };
  }, []);

  useHeightReporting(rootElement, view?.screen);
  const focusKeeper = useFocusKeeper(rootElement);
  useRevealFocus(rootElement);

  if (pageError) return <ErrorScreen error={pageError} onClose={() => setPageError(null)} />;

  const activeTab: Tab = localTab ?? view?.active_tab ?? "queue";
  const chooseTab = (tab: Tab) => {
    chooseLocalTab(tab);
    void invoke("set_tab", { tab });
  };

  return (
    <FocusKeeperProvider value={focusKeeper}>
      <ErrorBoundary>
        <ScreenFor
          view={view}
          crash={crash}
          activeTab={activeTab}
          onChooseTab={chooseTab}
          onDismissCrash={() => {
            setCrash(null);
            void invoke("dismiss_last_crash");
          }}
        />
      </ErrorBoundary>
    </FocusKeeperProvider>
  );
}

function ScreenFor({
  view,
  crash,
  activeTab,
  onChooseTab,
  onDismissCrash,
}: {
  view: PanelView | null;
  crash: CrashRecord | null | undefined;
  activeTab: Tab;
  onChooseTab: (tab: Tab) => void;
  onDismissCrash: () => void;
}) {
  if (crash) return <CrashScreen record={crash} onDismiss={onDismissCrash} />;
  if (!view) return null;
  if (view.screen === "setup" && view.setup) return <SetupScreen setup={view.setup} />;
  if (view.screen === "pairing") return <PairingScreen view={view} />;
  if (view.screen === "onboarding") return <OnboardingScreen />;
  return <MainPanel view={view} activeTab={activeTab} onChooseTab={onChooseTab} />;
}
