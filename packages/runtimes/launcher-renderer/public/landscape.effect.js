// The scene behind the page. For now it only switches the painted plates by time of day; the
// animated details are drawn on the canvas above them later.

/** Starts the scene and returns its setter ("dawn", "sunset" or "night"). */
export function startLandscape() {
  const scene = document.querySelector(".window");
  if (!(scene instanceof HTMLElement)) throw new Error("Missing scene");
  let current = scene.dataset.time || "dawn";
  return (name) => {
    if (name === current) return;
    current = name;
    scene.dataset.time = name;
  };
}
