import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vite";
// @ts-expect-error: a plain script shared with the build system
import { make_icons } from "./scripts/make-icons.mjs";

const ui = fileURLToPath(new URL(".", import.meta.url));
// The build system names its own folders; a plain `vite build` keeps everything inside ui/.
const icon_dir = process.env.BM_ICON_DIR ?? join(ui, "node_modules/.brindlemoor-icons");
const app_config = process.env.BM_APP_CONFIG ?? join(ui, "app-config.json");
const out_dir = process.env.BM_PAGE_OUT ?? join(ui, "dist");

// The mark's pictures are drawn from its SVG before anything imports them; the document's icon link then
// names the logo as the script's import emitted it.
function mark_pictures(): Plugin {
  return {
    name: "brindlemoor-mark",
    buildStart() {
      make_icons(icon_dir);
    },
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const logo = Object.keys(ctx.bundle ?? {}).find((f) => /^assets\/ostrander-fields-[^/]+\.png$/.test(f));
        if (!logo) return html;
        return html.replace('href="@mark/ostrander-fields.png"', `href="/${logo}"`);
      },
    },
  };
}

export default defineConfig({
  root: ui,
  plugins: [mark_pictures()],
  resolve: { alias: { "@mark": icon_dir, "@app-config": app_config } },
  build: {
    outDir: out_dir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // Drawing the mark takes most of a build; that is expected, not a finding.
    rolldownOptions: { checks: { pluginTimings: false } },
  },
});
