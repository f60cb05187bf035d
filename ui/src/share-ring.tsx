// The ring of today's spread: one segment per link in use, the total download rate easing in its centre.
import { useEffect, useRef, useState } from "preact/hooks";
import { color_of, type LinkColors } from "./colors";
import { format_rate, format_rate_text } from "./format";
import { Glyph } from "./glyphs";
import { LinkName } from "./shared";
import { RING, RING_CIRCUMFERENCE, ease_out_cubic, ring_segments } from "./main-rules";
import type { LinkStatus } from "./types";

const EASE_MS = 400;

// Shows the first value at once; each new target glides there from whatever is shown at that moment.
export function useAnimatedNumber(target: number, duration = EASE_MS): number {
  const [shown, setShown] = useState(target);
  const shown_ref = useRef(target);
  useEffect(() => {
    const from = shown_ref.current;
    if (from === target) return;
    const started = performance.now();
    let frame = requestAnimationFrame(function step(now) {
      const p = Math.min(1, (now - started) / duration);
      const value = from + (target - from) * ease_out_cubic(p);
      shown_ref.current = value;
      setShown(value);
      if (p < 1) frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [target, duration]);
  return shown;
}

export function ShareRing(props: {
  links: LinkStatus[];
  names: readonly string[];
  colors: LinkColors;
  rxRate: number;
  txRate: number;
}) {
  const total = format_rate(useAnimatedNumber(props.rxRate));
  const segments = ring_segments(
    props.links.map((l) => l.share),
    RING_CIRCUMFERENCE,
    RING.gap,
  );
  const c = RING.size / 2;
  return (
    <div class="share-ring">
      <div class="ring">
        <svg width={RING.size} height={RING.size} viewBox={`0 0 ${RING.size} ${RING.size}`} aria-hidden="true">
          <circle cx={c} cy={c} r={RING.radius} fill="none" stroke="var(--track)" stroke-width={RING.stroke} />
          {props.links.map((link, i) => (
            <circle
              key={link.id}
              cx={c}
              cy={c}
              r={RING.radius}
              fill="none"
              stroke={color_of(props.colors, link.id)}
              stroke-width={RING.stroke}
              stroke-dasharray={`${segments[i].length} ${RING_CIRCUMFERENCE}`}
              stroke-dashoffset={-segments[i].start}
            />
          ))}
        </svg>
        <div class="ring-label">
          <div class="ring-total">{total.value}</div>
          <div class="ring-unit">{total.unit}</div>
        </div>
      </div>
      <div class="legend">
        {props.links.map((link) => (
          <div class="legend-item" key={link.id}>
            <div class="legend-label">
              <div class="dot" style={{ background: color_of(props.colors, link.id) }} />
              <LinkName name={link.name} others={props.names} title={link.name} />
            </div>
            <div class="legend-value">
              <div class="legend-rate">{format_rate_text(link.rxRate)}</div>
              <div class="muted">{link.share}%</div>
            </div>
          </div>
        ))}
        <div class="upload muted">
          <Glyph name="arrowUp" size={12} />
          {`${format_rate_text(props.txRate)} upload`}
        </div>
      </div>
    </div>
  );
}
