// Keeping the popup window as tall as the page's content, within what the screen allows.
//
// The shell never makes the window taller than the screen's work area, so the page may get less height than
// its content needs: the page is never taller than its window, its header and footer keep their places and
// its scrolled panes (the networks, the connections) take what is left and scroll. It still reports the
// height the whole content wants, not the height it got, so that a window made smaller by the screen does not
// shrink the page's wish with it.
//
// A view may hold a height of its own (the settings view keeps the main view's): the page then asks for that
// height, whatever its panes hold, and the panes scroll inside it.
//
// A window that changes its height while someone points at it moves its controls away from the pointer (the
// shell keeps its edge next to the panel): after a press inside the page, the page keeps the height it had
// until the pointer leaves it or the window loses the focus, and its panes take up the difference.
import { createContext, type ComponentChildren } from "preact";
import { useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Commands } from "./commands";

// Given by the page root to its views.
export const PaneObserver = createContext<ResizeObserver | null>(null);

// The height, rounded up to a whole CSS pixel, that the content of `el` wants: its own height and whatever
// its scrolled panes hold beyond what they show, each up to its own largest height.
export function wanted_height(el: HTMLElement): number {
  let height = el.getBoundingClientRect().height;
  for (const pane of el.querySelectorAll<HTMLElement>(".scroll-pane")) {
    const cap = Number.parseFloat(getComputedStyle(pane).maxHeight);
    const wants = Number.isNaN(cap) ? pane.scrollHeight : Math.min(pane.scrollHeight, cap);
    height += Math.max(0, wants - pane.clientHeight);
  }
  return Math.ceil(height);
}

function current_height(el: HTMLElement): number {
  return Math.ceil(el.getBoundingClientRect().height);
}

// A part of a view that scrolls when the window is too short for the whole view. Its content's size is
// watched too: a pane that scrolls may grow without the page's outer size changing.
export function ScrollPane(props: { class: string; role?: "list"; children: ComponentChildren }) {
  const observer = useContext(PaneObserver);
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = content.current;
    if (!observer || !el) return;
    observer.observe(el);
    return () => observer.unobserve(el);
  }, [observer]);
  return (
    <div class={`scroll-pane ${props.class}`}>
      <div class="scroll-content" role={props.role} ref={content}>
        {props.children}
      </div>
    </div>
  );
}

export interface PageFit {
  // The page's outermost block.
  container: { current: HTMLDivElement | null };
  // The height the page keeps while it is being pointed at, or null.
  held: number | null;
  // Watches the views' scrolled panes (through `PaneObserver`).
  observer: ResizeObserver;
}

// Sends `fit_popup` with the wanted height, or the height the view holds (`view_height`), whenever that whole
// number changes, except while the height is held after a press; letting go sends it at once when it changed
// meanwhile.
export function usePageFit(commands: Commands, view_height: number | null): PageFit {
  const container = useRef<HTMLDivElement>(null);
  const last = useRef(0);
  const [held, setHeld] = useState<number | null>(null);
  const held_now = useRef<number | null>(null);
  held_now.current = held;
  const view_height_now = useRef<number | null>(null);
  view_height_now.current = view_height;

  const report = useCallback(() => {
    const el = container.current;
    if (!el || held_now.current !== null) return;
    const height = view_height_now.current ?? wanted_height(el);
    if (height === last.current) return;
    last.current = height;
    commands.fit_popup(height);
  }, [commands]);
  const observer = useMemo(() => new ResizeObserver(report), [report]);
  useEffect(() => {
    if (container.current) observer.observe(container.current);
    return () => observer.disconnect();
  }, [observer]);
  // Right after the DOM changed, before the engine paints: the first report then reaches the window before
  // the first picture, which is drawn once at the content's height instead of once more after a resize.
  useLayoutEffect(() => {
    if (held === null) report();
  }, [held, view_height, report]);

  useEffect(() => {
    const el = container.current;
    if (!el) return;
    const hold = (e: PointerEvent) => {
      if (e.pointerType === "mouse" || e.pointerType === "pen") setHeld((h) => h ?? current_height(el));
    };
    const release = () => setHeld(null);
    const on_visibility = () => {
      if (document.visibilityState === "hidden") release();
    };
    el.addEventListener("pointerdown", hold, true);
    document.documentElement.addEventListener("mouseleave", release);
    window.addEventListener("blur", release);
    document.addEventListener("visibilitychange", on_visibility);
    return () => {
      el.removeEventListener("pointerdown", hold, true);
      document.documentElement.removeEventListener("mouseleave", release);
      window.removeEventListener("blur", release);
      document.removeEventListener("visibilitychange", on_visibility);
    };
  }, []);

  return { container, held, observer };
}
