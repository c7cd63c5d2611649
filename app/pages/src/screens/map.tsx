// The world map behind the welcome and home screens: drawn when the browser is idle, again only
// when its area changes size, and glided to a server's country by transforms.
import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import {
  COUNTRY_ZOOM,
  DEFAULT_FOCUS,
  centreOf,
  dots,
  paint,
  scaleFor,
  type Area,
  type View,
} from "../worldmap.ts";

function idle(run: () => void): () => void {
  if ("requestIdleCallback" in window) {
    const id = requestIdleCallback(run, { timeout: 500 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(run, 60);
  return () => clearTimeout(id);
}

function draw(canvas: HTMLCanvasElement | null, view: View): void {
  if (!canvas) return;
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  canvas.width = Math.round(view.width * ratio);
  canvas.height = Math.round(view.height * ratio);
  const context = canvas.getContext("2d");
  if (!context) return;
  context.clearRect(0, 0, canvas.width, canvas.height);
  paint(context, dots(view), ratio);
}

export function WorldMap({
  free,
  country,
  bottomIsFree,
}: {
  free: RefObject<HTMLElement>;
  country: string | null;
  bottomIsFree?: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  const worldCanvas = useRef<HTMLCanvasElement>(null);
  const countryCanvas = useRef<HTMLCanvasElement>(null);
  const [area, setArea] = useState<Area | null>(null);
  const centre = country ? centreOf(country) : null;

  // The free area decides the focus; only a change of size or place draws again.
  useEffect(() => {
    const measure = () => {
      const outer = box.current?.getBoundingClientRect();
      const inner = free.current?.getBoundingClientRect();
      if (!outer || !inner || outer.width === 0) return;
      const next: Area = {
        width: Math.round(outer.width),
        height: Math.round(outer.height),
        focusX: Math.round(inner.left - outer.left + inner.width / 2),
        focusY: Math.round(inner.top - outer.top + inner.height / 2),
        top: Math.round(inner.top - outer.top),
        bottom: Math.round(bottomIsFree ? inner.bottom - outer.top : outer.height),
      };
      setArea((old) => (old && JSON.stringify(old) === JSON.stringify(next) ? old : next));
    };
    measure();
    const observer = new ResizeObserver(measure);
    if (box.current) observer.observe(box.current);
    if (free.current) observer.observe(free.current);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (!area) return;
    return idle(() =>
      draw(worldCanvas.current, { ...area, centre: DEFAULT_FOCUS, zoom: 1, world: true }),
    );
  }, [area]);

  const [shownCountry, setShownCountry] = useState<[number, number] | null>(null);
  useEffect(() => {
    if (!area || !centre) return;
    return idle(() => {
      draw(countryCanvas.current, { ...area, centre, zoom: COUNTRY_ZOOM, world: false });
      setShownCountry(centre);
    });
  }, [area, centre?.[0], centre?.[1]]);

  // Where the country sits on the world view, so that the world can grow around it.
  let worldTransform = "";
  let countryTransform = "";
  const zoomed = Boolean(
    centre && shownCountry && centre[0] === shownCountry[0] && centre[1] === shownCountry[1],
  );
  if (area && centre) {
    const scale = scaleFor(area.width);
    const rad = Math.PI / 180;
    const merc = (lat: number) => Math.log(Math.tan(Math.PI / 4 + (lat * rad) / 2));
    const x = area.focusX + (centre[1] - DEFAULT_FOCUS[1]) * rad * scale;
    const y = area.focusY - (merc(centre[0]) - merc(DEFAULT_FOCUS[0])) * scale;
    const dx = area.focusX - x;
    const dy = area.focusY - y;
    worldTransform = `scale(${COUNTRY_ZOOM}) translate(${dx}px, ${dy}px)`;
    countryTransform = `translate(${-dx}px, ${-dy}px) scale(${1 / COUNTRY_ZOOM})`;
  }
  const origin = area ? `${area.focusX}px ${area.focusY}px` : "50% 50%";
  const showPin = area !== null && (free.current?.getBoundingClientRect().height ?? 0) >= 34;

  return (
    <div class="map" ref={box} aria-hidden="true">
      <canvas
        ref={worldCanvas}
        class={`map-layer ${zoomed ? "map-out" : ""}`}
        style={{ transformOrigin: origin, transform: zoomed ? worldTransform : "none" }}
      />
      <canvas
        ref={countryCanvas}
        class={`map-layer ${zoomed ? "" : "map-out"}`}
        style={{ transformOrigin: origin, transform: zoomed ? "none" : countryTransform }}
      />
      {showPin && area && (
        <span
          class={`map-pin ${zoomed ? "map-pin-on" : ""}`}
          style={{ left: `${area.focusX}px`, top: `${area.focusY}px` }}
        />
      )}
    </div>
  );
}
