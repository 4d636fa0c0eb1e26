import { render } from "solid-js/web";
import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-500.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/inter/latin-700.css";
import "@fontsource/outfit/latin-600.css";
import "@fontsource/outfit/latin-700.css";
import "./styles/app.css";
import { App } from "./components/app/app";

window.addEventListener("error", (e) => console.error("Vaultmere UI error:", e.message));
window.addEventListener("unhandledrejection", (e) => console.error("Vaultmere UI error:", e.reason));
console.info("Vaultmere UI starting");
render(() => <App />, document.body);
console.info("Vaultmere UI mounted");
