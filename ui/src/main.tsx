import { render } from "preact";
import { App } from "./App";
// Library rules first, the page's own last, so the page's win at equal weight.
import "./styles/base.css";
import "./styles/ring.css";
import "./styles/toast.css";
import "./styles/fab.css";
import "./styles/page.css";

render(<App />, document.getElementById("root")!);
