import { render } from "preact";
import app_config from "@app-config";
import { PopupApp } from "./app";
import { transport } from "./transport";
import { read_update_config } from "./updates/config";
import "./style.css";

// The configuration is read once, when the script loads: it decides whether this build offers updates.
const updates = read_update_config(app_config);

render(<PopupApp transport={transport()} updates={updates} />, document.getElementById("root")!);
