// Work asked for many times a frame (events that come many a second, scrolling) done once, at
// the next frame.
export function onceAFrame(work) {
  let frame = 0;
  return () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      work();
    });
  };
}
