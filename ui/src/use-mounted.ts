import { useEffect, useRef } from "preact/hooks";

// Outcomes of requests that arrive after the view has gone must not touch its state.
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
