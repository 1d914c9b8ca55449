import { render } from "preact";

// The views arrive with their own work; until then the window shows the product name.
function Placeholder() {
  return <main class="app-placeholder">Quillbrook Client</main>;
}

render(<Placeholder />, document.getElementById("root")!);
