// The studio's look as a table: for each class, the element that carries it in the screens' markup and the
// computed values the style sheet must give it. The fixture below repeats that markup in miniature, so that
// every class is on the page at once, whatever screen or state the studio is in; the browser run loads it
// into the real built page and compares getComputedStyle with the table. Colours are written in hex and
// compared after the browser's rgb() serialisation is turned into hex.

/** A computed value to expect, or a test of the computed value with a text saying what it wants. */
export type Want = string | { test: (value: string, page: { width: number; height: number }) => boolean; says: string };

export interface StyleRow {
  /** Where the table says it: the class and the element of it. */
  row: string;
  /** A selector inside the fixture. */
  at: string;
  /** "hover" and "focus" (keyboard focus) are brought about before the values are read. */
  state?: "hover" | "focus";
  want: Record<string, Want>;
}

const px = (value: string) => parseFloat(value);
/** Grid tracks, each at least `min` px (and so as many as fit). */
const columnsOf = (min: number): Want => ({
  test: (v) => v.split(" ").length > 1 && v.split(" ").every((track) => px(track) >= min),
  says: `several columns, each at least ${min}px`,
});
const windowHeight = (share: number): Want => ({
  test: (v, page) => Math.abs(px(v) - page.height * share) < 1,
  says: `${share * 100}% of the window height`,
});
const fullWidthOf = (width: number): Want => ({ test: (v) => Math.abs(px(v) - width) < 1, says: `${width}px (the full width)` });
const TRANSPARENT = "transparent";

/**
 * The screens' markup in miniature. Widths given inline only fix the room a "full width" or column rule is
 * measured in. The body of the frame sits in one block, as the screens' content does, so that the frame's
 * column never squeezes it.
 */
export const FIXTURE = `
<div class="App studio-bg" id="fx-root"><span class="overline">Overline</span><button class="focusable" id="fx-focusable">F</button><div class="boot-orbit"></div></div>
<div role="dialog"><div class="free-actions"><button type="button" class="free-primary" id="fx-dialog-primary">Start walkthrough</button><button type="button" id="fx-dialog-button">Maybe later</button></div></div>
<div class="free-tour-shell" id="fx-tour">
  <section class="free-guide"><div class="free-guide-heading"><strong>Getting started</strong><button type="button">Minimize</button></div>
    <p>Guide text</p><div class="free-actions"><button type="button" id="fx-guide-back">Back</button><button type="button" class="free-primary">Next</button></div></section>
  <div class="free-tour-screens"><div class="free-app"></div></div>
</div>
<div class="free-app" id="fx-app">
  <header class="free-header"><div class="free-brand"><a class="free-icon" href="#/" id="fx-back"><svg></svg></a><img class="free-brand-icon" alt="">
    <div><h1>Veltrane</h1><small class="free-muted">Vaduz studio</small></div></div>
    <div class="free-header-actions"><button type="button" id="fx-tutorial">Tutorial</button><button type="button" class="free-account-trigger"><span>reader@example.test</span></button></div></header>
  <div>
  <h2 id="fx-h2">Heading</h2><h3 id="fx-h3">Heading</h3><h4 id="fx-h4">Heading</h4><p id="fx-p">Text</p><small id="fx-small">small</small><svg id="fx-svg"></svg>
  <div style="width: 400px"><label id="fx-label">Field<input id="fx-input"><select id="fx-select"><option>One</option></select><textarea id="fx-textarea"></textarea></label></div>
  <input type="checkbox" id="fx-checkbox"><input type="range" id="fx-range"><progress id="fx-progress-bar" max="100" value="40"></progress>
  <button type="button" id="fx-button">Button</button><button type="button" disabled id="fx-disabled">Disabled</button>
  <button type="button" class="free-primary" id="fx-primary">Primary</button><button type="button" class="free-link" id="fx-link">Link</button>
  <span class="free-muted" id="fx-muted">m</span><span class="free-active" id="fx-active">a</span><span class="free-complete" id="fx-complete">c</span>
  <main class="free-dashboard" id="fx-dashboard">
    <div class="free-section-heading"><div><h2>Your series</h2><p>1 projects</p></div>
      <div class="free-actions"><a href="#/" id="fx-action-link">Download MP4</a><button type="button">Open video</button></div></div>
    <form class="free-create"><input aria-label="Series title"><button type="submit">New series</button></form>
    <div class="free-projects" style="width: 1200px"><div class="free-project"><a class="free-project-link" href="#/"><img alt="" src="data:,">
      <div class="free-project-text"><h3>Demo</h3><p class="free-muted">1 chapters / 0 narrated</p><small class="free-muted">In progress</small></div></a></div>
      <div class="free-project"><a class="free-project-link" href="#/"><span class="free-project-placeholder"><svg></svg></span></a></div></div>
    <div class="free-empty"><svg></svg><h3>No series yet</h3></div>
    <p class="free-footnote">Footnote</p>
    <aside class="free-sponsor"><svg></svg><img alt="" src="data:,"><div><small>Sponsored</small><strong>Name</strong><span>Headline</span></div></aside>
    <div class="free-mobile-sponsor"></div>
  </main>
  <main class="free-settings" id="fx-settings">
    <fieldset class="free-settings-section"><legend>Story &amp; script model</legend>
      <details class="free-api-help" open><summary>New to API keys? Start here</summary><p>An API key</p><ol><li>One</li><li>Two</li></ol></details>
      <div class="free-fields" style="width: 800px"><label>Provider<select><option>x</option></select></label><label>API key<input></label><label>Model<input></label></div>
    </fieldset>
    <fieldset class="free-settings-section"><legend>Voice</legend>
      <div class="free-kokoro"><strong>One-click Kokoro setup</strong><p>Downloads</p><div role="status"><span>Downloading 40%</span><progress max="100" value="40"></progress></div></div>
      <audio controls class="free-audition"></audio><label class="free-checkbox"><input type="checkbox">Trim silence</label></fieldset>
  </main>
  <div class="free-workspace">
    <aside class="free-sidebar"><div class="free-sidebar-heading"><h2>Chapters</h2></div>
      <nav aria-label="Chapters"><button type="button" class="free-chapter"><span class="free-chapter-number">01</span><span class="free-chapter-text"><strong>Chapter 1</strong><small class="free-muted">3 panels</small></span></button>
        <button type="button" class="free-chapter selected" id="fx-selected">Chapter 2</button></nav>
      <aside class="free-sponsor" id="fx-sidebar-sponsor"><div><small>Sponsor space</small></div></aside></aside>
    <main class="free-main">
      <div class="free-downloads"><label>Download scope<select><option>Entire project</option></select></label><button type="button">Download script</button><small>Generate or save narration to enable downloads.</small></div>
      <div class="free-chapter-heading"><h2>Chapter 1</h2></div>
      <nav class="free-tabs" style="width: 1000px"><button type="button" class="selected" aria-current="step" id="fx-tab"><svg></svg>1. Panels<svg class="free-complete free-step-mark"></svg></button><button type="button">2. Story</button></nav>
      <p class="free-error" id="fx-main-error">Failed</p>
      <div class="free-step">
        <div class="free-drop"><button type="button" class="free-drop-button">Drop cut panels or browse</button><span class="free-muted">PNG, JPEG</span></div>
        <div class="free-panel-grid" style="width: 1000px"><div class="free-panel"><button type="button" class="block w-full"><img alt="Panel 1" src="data:,"></button><div class="free-panel-tools"><span>01</span><button type="button" class="free-icon"><svg></svg></button></div></div></div>
        <div class="free-story" style="width: 1000px"><div><h4>Chapter summary</h4><p class="free-prose">Summary</p><h4>Panel beats</h4>
          <ol class="free-beats"><li><strong>1</strong><span>Beat</span></li></ol></div>
          <div><div class="free-character"><strong>Aya</strong><small class="free-muted">Lead</small><p>A courier.</p><small class="free-muted">Also known as The Runner</small></div></div></div>
        <div class="free-script"><div class="free-script-line"><div class="free-script-picture"><img alt="Panel 1" src="data:,"></div><label><span>Panel 1</span><textarea rows="4"></textarea></label></div></div>
        <ol class="free-voice-lines"><li><span class="free-line-number">1</span><p>Line</p><audio controls preload="none"></audio></li></ol>
        <label class="free-scope">Chapters<select><option>All chapters</option></select></label>
        <div class="free-video" style="width: 600px"><video controls preload="none"></video></div>
        <div class="free-progress" role="status"><span>Rendering MP4 40%</span><progress max="100" value="40"></progress></div>
        <p class="free-error" id="fx-error">Error</p><p class="free-notice" id="fx-notice">Notice</p>
      </div>
    </main>
  </div>
  <div class="free-verification" id="fx-verification"></div>
  <div class="free-account-menu" id="fx-account-menu"></div>
  <div class="free-tour-highlight" id="fx-highlight"></div>
  </div>
</div>`;

/** The look in the dark theme (the default): one entry per row of the studio's table, and the base rules. */
export const DARK: StyleRow[] = [
  { row: "App", at: "#fx-root", want: { width: { test: (v, page) => Math.abs(px(v) - page.width) < 1, says: "the window width" } } },
  {
    row: "studio-bg",
    at: "#fx-root",
    want: { "background-color": "#0b0b0e", "background-image": { test: (v) => (v.match(/radial-gradient/g) ?? []).length === 2, says: "two radial glows" } },
  },
  { row: "overline", at: ".overline", want: { "font-size": "10.88px", "font-weight": "600", "letter-spacing": "1.9584px", "text-transform": "uppercase" } },
  { row: "focusable", at: "#fx-focusable", state: "focus", want: { "outline-style": "solid", "outline-width": "2px", "outline-color": "#ea2e57", "outline-offset": "2px" } },
  { row: "boot-orbit", at: ".boot-orbit", want: { width: "56px", height: "56px", "border-radius": "999px", "border-top-width": "3px", "border-top-color": "#ea2e57", "animation-duration": "0.9s", "animation-timing-function": "linear" } },
  { row: "h1-h4 heading font", at: "#fx-h4", want: { "font-family": '"Segoe UI Variable Display", "Segoe UI Semibold", "Segoe UI", system-ui, sans-serif' } },

  {
    row: "free-app",
    at: "#fx-app",
    want: { "background-color": "#101114", color: "#eceef0", "font-size": "14px", display: "flex", "flex-direction": "column", height: { test: (v, page) => Math.abs(px(v) - page.height) < 1, says: "the window height" } },
  },
  { row: "free-app: border-box, no letter spacing", at: "#fx-p", want: { "box-sizing": "border-box", "letter-spacing": "normal", margin: "0px" } },
  { row: "free-app h1", at: "#fx-app .free-header h1", want: { "font-size": "19px", "font-weight": "650", "overflow-wrap": "anywhere", margin: "0px" } },
  { row: "free-app h2", at: "#fx-h2", want: { "font-size": "20px", "font-weight": "600", margin: "0px" } },
  { row: "free-app h3", at: "#fx-h3", want: { "font-size": "15px", "font-weight": "600", margin: "0px" } },
  { row: "free-app icons", at: "#fx-svg", want: { width: "18px", height: "18px" } },
  { row: "free-app small text", at: "#fx-small", want: { "font-size": "11px" } },
  { row: "free-app labels", at: "#fx-label", want: { display: "flex", "flex-direction": "column", gap: "8px", color: "#c1c4cb" } },

  {
    row: "buttons in free-app",
    at: "#fx-button",
    want: {
      display: "inline-flex", "align-items": "center", "justify-content": "center", gap: "8px", "background-color": "#202226",
      border: "1px solid #37393f", "border-radius": "6px", "font-weight": "500", "line-height": "18.2px", "min-height": "36px", padding: "8px 12px",
    },
  },
  { row: "links in free-actions", at: "#fx-action-link", want: { "align-items": "center", "background-color": "#202226", border: "1px solid #37393f", "border-radius": "6px", padding: "8px 12px" } },
  { row: "buttons in free-actions outside the frame (dialogs)", at: "#fx-dialog-button", want: { "background-color": "#202226", border: "1px solid #37393f", "border-radius": "6px", padding: "8px 12px", "min-height": "36px" } },
  { row: "free-primary in a dialog's free-actions", at: "#fx-dialog-primary", want: { "background-color": "#cf3154", "border-color": "#cf3154", color: "#ffffff" } },
  { row: "buttons: hover", at: "#fx-button", state: "hover", want: { "background-color": "#292c31", "border-color": "#a5a9b2" } },
  { row: "buttons: disabled", at: "#fx-disabled", want: { cursor: "not-allowed", opacity: "0.45" } },
  { row: "buttons: keyboard focus", at: "#fx-button", state: "focus", want: { "outline-style": "solid", "outline-width": "2px", "outline-color": "#79c8c8", "outline-offset": "3px" } },

  {
    row: "fields: text inputs",
    at: "#fx-input",
    want: { "background-color": "#17191d", border: "1px solid #393c43", "border-radius": "5px", color: "#eceef0", padding: "9px 11px", width: fullWidthOf(400) },
  },
  // Drawn by the page, not the system (whose toolkit control covers these colours in the shell), with the
  // arrow in a right padding of its own.
  { row: "fields: selects", at: "#fx-select", want: { "background-color": "#17191d", border: "1px solid #393c43", "border-radius": "5px", padding: "9px 32px 9px 11px", width: fullWidthOf(400), appearance: "none" } },
  { row: "fields: text areas", at: "#fx-textarea", want: { "background-color": "#17191d", "line-height": "22.4px", resize: "vertical", width: fullWidthOf(400) } },
  { row: "fields: check boxes", at: "#fx-checkbox", want: { width: "16px", height: "16px", "accent-color": "#cf3154" } },
  { row: "fields: sliders", at: "#fx-range", want: { "accent-color": "#79c8b1", "margin-top": "10px", "margin-bottom": "10px" } },
  // The buttons' ring, not the web view's own.
  ...["#fx-input", "#fx-select", "#fx-checkbox"].map((at): StyleRow => ({
    row: "fields: keyboard focus",
    at,
    state: "focus",
    want: { "outline-style": "solid", "outline-width": "2px", "outline-color": "#79c8c8", "outline-offset": "2px" },
  })),
  { row: "fields: progress bars", at: "#fx-progress-bar", want: { height: "5px", "border-radius": "2px", "background-color": "#363a40" } },

  { row: "free-primary", at: "#fx-primary", want: { "background-color": "#cf3154", "border-color": "#cf3154", color: "#ffffff" } },
  { row: "free-primary: hover", at: "#fx-primary", state: "hover", want: { "background-color": "#b52948", "border-color": "#e75b7b" } },
  { row: "free-muted", at: "#fx-muted", want: { color: "#a0a5af" } },
  { row: "free-active", at: "#fx-active", want: { color: "#e5bb71" } },
  { row: "free-complete", at: "#fx-complete", want: { color: "#77caa7" } },

  {
    row: "free-header",
    at: "#fx-app .free-header",
    want: { display: "flex", "justify-content": "space-between", gap: "20px", "background-color": "#191b1f", "border-bottom": "1px solid #2d3036", "min-height": "78px", padding: "15px 25px" },
  },
  { row: "free-brand", at: "#fx-app .free-brand", want: { display: "flex", gap: "16px" } },
  { row: "free-header-actions", at: "#fx-app .free-header-actions", want: { display: "flex", gap: "16px" } },
  { row: "free-brand-icon", at: "#fx-app .free-brand-icon", want: { width: "42px", height: "42px" } },
  { row: "free-header muted text", at: "#fx-app .free-header .free-muted", want: { "font-size": "12px" } },
  { row: "free-icon", at: "#fx-back", want: { width: "34px", height: "34px", "background-color": TRANSPARENT, padding: "7px", "border-radius": "5px" } },
  { row: "free-link", at: "#fx-link", want: { "background-color": TRANSPARENT, "border-top-width": "0px", color: "#ff7491", "text-decoration-line": "underline", display: { test: (v) => v.startsWith("inline"), says: "inline (a button computes it as inline-block)" }, padding: "0px" } },

  { row: "free-dashboard", at: "#fx-dashboard", want: { "overflow-y": "auto", "max-width": "1240px", padding: "32px" } },
  { row: "free-settings", at: "#fx-settings", want: { "overflow-y": "auto", "max-width": "1080px", padding: "32px" } },
  { row: "free-section-heading", at: "#fx-dashboard .free-section-heading", want: { display: "flex", "flex-wrap": "wrap", "justify-content": "space-between", gap: "16px", "margin-bottom": "22px" } },
  { row: "free-section-heading paragraph", at: "#fx-dashboard .free-section-heading p", want: { "margin-top": "5px" } },
  { row: "free-actions", at: "#fx-dashboard .free-actions", want: { display: "flex", "flex-wrap": "wrap", gap: "8px" } },
  { row: "free-create", at: ".free-create", want: { display: "flex", gap: "10px", "max-width": "650px", "margin-top": "24px", "margin-bottom": "32px" } },
  { row: "free-create button", at: ".free-create button", want: { "flex-shrink": "0" } },
  { row: "free-projects", at: ".free-projects", want: { display: "grid", "grid-template-columns": columnsOf(380), gap: "14px", "margin-bottom": "36px" } },
  { row: "free-project", at: ".free-project", want: { "background-color": "#191b20", border: "1px solid #35383d", "border-radius": "7px", padding: "14px" } },
  { row: "free-project-link", at: ".free-project-link", want: { display: "flex", gap: "16px" } },
  { row: "free-project cover", at: ".free-project-link img", want: { width: "64px", height: "86px", "object-fit": "cover", "object-position": "50% 0%", "background-color": "#252831", "border-radius": "4px" } },
  { row: "free-project-placeholder", at: ".free-project-placeholder", want: { width: "64px", height: "86px", "background-color": "#252831", "border-radius": "4px", color: "#93bbce", "justify-content": "center", "align-items": "center" } },
  { row: "free-project paragraph", at: ".free-project p", want: { "font-size": "12px", "margin-top": "6px", "margin-bottom": "6px" } },
  { row: "free-project small labels", at: ".free-project small", want: { "font-size": "11px" } },
  { row: "free-empty", at: ".free-empty", want: { display: "flex", "flex-direction": "column", "align-items": "center", color: "#b9c1cb", gap: "12px", "min-height": "210px" } },
  { row: "free-empty icon", at: ".free-empty svg", want: { width: "30px", height: "30px", color: "#82bbb7" } },
  { row: "free-footnote", at: ".free-footnote", want: { color: "#949ba8", "font-size": "12px", "margin-top": "16px" } },

  {
    row: "free-sponsor",
    at: "#fx-dashboard .free-sponsor",
    want: {
      display: "flex", gap: "14px", "border-top": "1px solid #35383d", "border-bottom": "1px solid #35383d", color: "#b9bcc5",
      "margin-top": "28px", "min-height": "88px", padding: "16px 4px",
    },
  },
  { row: "free-sponsor icon", at: "#fx-dashboard .free-sponsor > svg", want: { color: "#bca5d5" } },
  { row: "free-sponsor image", at: "#fx-dashboard .free-sponsor img", want: { width: "60px", height: "60px", "object-fit": "contain" } },
  { row: "free-sponsor text column", at: "#fx-dashboard .free-sponsor > div", want: { display: "flex", "flex-direction": "column", gap: "4px" } },
  { row: "free-sponsor small", at: "#fx-dashboard .free-sponsor small", want: { color: "#bfa9d5" } },
  { row: "free-sponsor span", at: "#fx-dashboard .free-sponsor span", want: { color: "#9299a5", "font-size": "12px" } },
  { row: "free-sponsor in the sidebar", at: "#fx-sidebar-sponsor", want: { "flex-wrap": "wrap" } },
  { row: "free-mobile-sponsor", at: ".free-mobile-sponsor", want: { display: "none" } },

  { row: "free-workspace", at: ".free-workspace", want: { display: "flex" } },
  {
    row: "free-sidebar",
    at: ".free-sidebar",
    want: { width: "240px", "background-color": "#15171b", "border-right": "1px solid #303339", gap: "18px", padding: "20px 14px", "overflow-y": "auto" },
  },
  { row: "free-sidebar title", at: ".free-sidebar h2", want: { "font-size": "15px" } },
  { row: "free-sidebar nav", at: ".free-sidebar nav", want: { display: "flex", "flex-direction": "column", gap: "6px" } },
  {
    row: "free-chapter",
    at: ".free-chapter",
    want: { "text-align": "left", "justify-content": "flex-start", width: fullWidthOf(211), "border-color": TRANSPARENT, padding: "12px 8px" },
  },
  { row: "free-chapter title", at: ".free-chapter strong", want: { "font-size": "13px", "font-weight": "500" } },
  { row: "free-chapter small line", at: ".free-chapter small", want: { color: "#a5a9b1", "margin-top": "4px" } },
  { row: "free-chapter-number", at: ".free-chapter-number", want: { color: "#8b929e", "font-size": "12px", "min-width": "24px" } },
  { row: "button with selected", at: "#fx-selected", want: { "background-color": "#31202a", "border-color": "#bb5168" } },
  { row: "button with selected (tab)", at: "#fx-tab", want: { "background-color": "#31202a", "border-color": "#bb5168" } },
  { row: "free-main", at: ".free-main", want: { "flex-grow": "1", "overflow-y": "auto" } },
  { row: "free-chapter-heading", at: ".free-chapter-heading", want: { display: "flex", "justify-content": "space-between", padding: "20px 28px 12px" } },
  { row: "free-chapter-heading title", at: ".free-chapter-heading h2", want: { color: "#adb3bd", "font-size": "15px" } },
  { row: "free-tabs", at: ".free-tabs", want: { display: "flex", "flex-wrap": "wrap", gap: "6px", "border-bottom": "1px solid #303339", padding: "0px 28px 18px" } },
  { row: "free-tabs tab", at: "#fx-tab", want: { "flex-grow": "1", "min-width": "120px" } },
  { row: "free-tabs done tick", at: ".free-tabs .free-step-mark", want: { width: "13px", height: "13px" } },
  { row: "free-step", at: ".free-step", want: { padding: "28px" } },

  {
    row: "free-drop",
    at: ".free-drop",
    want: {
      border: "1px dashed #505862", "background-color": "#16191d", "border-radius": "6px", display: "flex", "flex-direction": "column",
      "align-items": "center", gap: "12px", padding: "24px", "margin-bottom": "24px",
    },
  },
  { row: "free-drop hint", at: ".free-drop span", want: { "font-size": "12px" } },
  { row: "free-drop-button", at: ".free-drop-button", want: { "background-color": TRANSPARENT, "border-color": TRANSPARENT } },
  { row: "free-panel-grid", at: ".free-panel-grid", want: { display: "grid", "grid-template-columns": columnsOf(164), gap: "14px" } },
  { row: "free-panel", at: ".free-panel", want: { "background-color": "#191b20", "border-color": "#35383d", "border-radius": "6px", overflow: "hidden" } },
  { row: "free-panel image", at: ".free-panel img", want: { height: "225px", "object-fit": "contain", "background-color": "#080a0d" } },
  { row: "free-panel-tools", at: ".free-panel-tools", want: { display: "flex", gap: "2px", padding: "6px" } },
  { row: "free-panel-tools label", at: ".free-panel-tools > span", want: { color: "#b9c0cb", "flex-grow": "1", "padding-left": "6px" } },
  { row: "free-story", at: ".free-story", want: { display: "grid", "grid-template-columns": { test: (v) => v.split(" ").length === 2 && v.endsWith(" 260px"), says: "the text and 260px" }, gap: "32px" } },
  { row: "free-prose", at: ".free-prose", want: { "line-height": "25.2px", "margin-top": "12px", "margin-bottom": "28px", "white-space": "pre-line" } },
  { row: "free-beats", at: ".free-beats", want: { "margin-top": "12px" } },
  { row: "free-beats item", at: ".free-beats li", want: { display: "flex", gap: "16px", "border-top": "1px solid #292d33", "line-height": "23.1px", padding: "14px 0px" } },
  { row: "free-beats number", at: ".free-beats strong", want: { color: "#dd7990", width: "26px" } },
  { row: "free-character", at: ".free-character", want: { "border-bottom": "1px solid #303339", padding: "16px 0px" } },
  { row: "free-character role", at: ".free-character strong + small", want: { color: "#86c2b9", "margin-top": "3px" } },
  { row: "free-character description", at: ".free-character p", want: { color: "#b8bdc7", "font-size": "12px", "line-height": "19.2px", "margin-top": "8px", "margin-bottom": "8px" } },
  { row: "free-character aliases", at: ".free-character p + small", want: { "font-size": "11px" } },
  { row: "free-script", at: ".free-script", want: { "margin-bottom": "20px" } },
  {
    row: "free-script-line",
    at: ".free-script-line",
    want: { display: "grid", "grid-template-columns": { test: (v) => v.startsWith("112px "), says: "112px and the text" }, gap: "18px", "border-bottom": "1px solid #303339", padding: "18px 0px" },
  },
  { row: "free-script-line thumbnail", at: ".free-script-line img", want: { width: "112px", height: "144px", "object-fit": "contain", "background-color": "#080a0d" } },
  { row: "free-script-line text area", at: ".free-script-line textarea", want: { "min-height": "108px" } },
  { row: "free-checkbox", at: "#fx-settings .free-checkbox", want: { display: "flex", "flex-direction": "row", gap: "8px", "margin-top": "18px", "margin-bottom": "18px" } },
  { row: "free-voice-lines item", at: ".free-voice-lines li", want: { display: "flex", "flex-wrap": "wrap", gap: "14px", "border-bottom": "1px solid #303339", padding: "16px 0px" } },
  { row: "free-voice-lines text", at: ".free-voice-lines p", want: { "flex-grow": "1", "min-width": "160px", "line-height": "22.4px" } },
  { row: "free-line-number", at: ".free-line-number", want: { color: "#e68199", width: "24px" } },
  { row: "free-voice-lines player", at: ".free-voice-lines audio", want: { height: "36px", width: "230px" } },
  { row: "free-audition", at: ".free-audition", want: { height: "36px", width: "300px", "margin-top": "20px", "margin-bottom": "20px" } },
  { row: "free-fields", at: ".free-fields", want: { display: "grid", "grid-template-columns": columnsOf(185), gap: "18px", "margin-top": "16px", "margin-bottom": "22px", "border-top-style": "none" } },
  { row: "free-scope", at: ".free-scope", want: { "max-width": "350px" } },
  { row: "free-video", at: ".free-video", want: { "margin-top": "25px" } },
  { row: "free-video player", at: ".free-video video", want: { "background-color": "#000000", "max-height": windowHeight(0.52), "margin-bottom": "14px", width: fullWidthOf(600) } },
  { row: "free-progress", at: ".free-progress", want: { display: "grid", gap: "12px", color: "#85cabc", "margin-top": "20px", "margin-bottom": "20px" } },
  {
    row: "free-error",
    at: "#fx-error",
    want: { "border-left": "3px solid #dc6070", padding: "12px 16px", "margin-top": "15px", "margin-bottom": "15px", "background-color": "#291a1f", color: "#f1b6b7" },
  },
  { row: "free-notice", at: "#fx-notice", want: { "border-left": "3px solid #caae79", padding: "12px 16px", "background-color": "#27251f", color: "#e3c795" } },
  { row: "free-error directly in free-main", at: "#fx-main-error", want: { "margin-left": "28px", "margin-right": "28px" } },
  { row: "free-settings-section", at: ".free-settings-section", want: { "border-top": "1px solid #383c43", "margin-top": "30px", padding: "26px 0px" } },
  { row: "free-settings-section legend", at: ".free-settings-section legend", want: { "font-size": "17px", "font-weight": "600" } },
  { row: "free-account-trigger", at: ".free-account-trigger", want: { "max-width": "220px" } },
  { row: "free-account-trigger label", at: ".free-account-trigger span", want: { "text-overflow": "ellipsis", overflow: "hidden", "white-space": "nowrap" } },
  { row: "free-account-menu", at: "#fx-account-menu", want: { "border-radius": "7px" } },
  { row: "free-verification", at: "#fx-verification", want: { display: "grid", gap: "18px", "justify-items": "center", "overflow-y": "auto", padding: "28px", width: "460px" } },
  {
    row: "free-downloads",
    at: ".free-downloads",
    want: { display: "flex", "flex-wrap": "wrap", gap: "12px", "border-bottom": "1px solid #29292e", padding: "16px 28px", "margin-bottom": "14px" },
  },
  { row: "free-downloads labels", at: ".free-downloads label", want: { "font-size": "12px", display: "flex", "flex-direction": "column", gap: "4px" } },
  { row: "free-downloads small text", at: ".free-downloads small", want: { color: "#9f9fa8", "flex-basis": "100%" } },
  {
    row: "free-api-help",
    at: ".free-api-help",
    want: { border: "1px solid #29292e", "border-radius": "12px", "margin-top": "12px", "margin-bottom": "22px", padding: "18px" },
  },
  { row: "free-api-help summary", at: ".free-api-help summary", want: { cursor: "pointer", "font-weight": "650" } },
  { row: "free-api-help paragraphs", at: ".free-api-help p", want: { "line-height": "22.4px", "margin-top": "12px", "margin-bottom": "12px" } },
  { row: "free-api-help list", at: ".free-api-help ol", want: { "list-style-type": "decimal", "padding-left": "24px" } },
  { row: "free-api-help list items", at: ".free-api-help li + li", want: { "line-height": "22.4px", "margin-top": "8px" } },
  { row: "free-kokoro", at: ".free-kokoro", want: { border: "1px solid #29292e", "border-radius": "12px", "margin-top": "12px", "margin-bottom": "22px", padding: "18px" } },
  { row: "free-kokoro paragraphs", at: ".free-kokoro p", want: { "line-height": "22.4px", "margin-top": "12px", "margin-bottom": "12px" } },
  { row: "free-kokoro progress bar", at: ".free-kokoro progress", want: { "accent-color": "#ed2253", width: { test: (v) => px(v) > 100, says: "the box's full width" } } },
  {
    row: "free-tour-shell",
    at: "#fx-tour",
    want: { display: "flex", "flex-direction": "column", overflow: "hidden", height: { test: (v, page) => Math.abs(px(v) - page.height) < 1, says: "the window height" } },
  },
  { row: "free-guide", at: ".free-guide", want: { "max-height": windowHeight(0.45), "overflow-y": "auto", "background-color": "#151519", "border-bottom": "2px solid #ed2253", color: "#fafafa", padding: "14px 24px" } },
  { row: "free-guide-heading", at: ".free-guide-heading", want: { display: "flex", "flex-wrap": "wrap", gap: "12px" } },
  { row: "free-guide-heading title", at: ".free-guide-heading strong", want: { "flex-grow": "1", "min-width": "210px" } },
  { row: "free-guide text", at: ".free-guide p", want: { "line-height": "25.6px", "margin-top": "10px", "margin-bottom": "10px", "max-width": "1100px" } },
  { row: "free-guide buttons", at: "#fx-guide-back", want: { border: "1px solid #29292e", "border-radius": "8px", padding: "8px 12px" } },
  { row: "free-guide free-primary", at: ".free-guide .free-primary", want: { "background-color": "#ed2253", color: "#ffffff" } },
  { row: "free-tour-highlight", at: "#fx-highlight", want: { "outline-style": "solid", "outline-width": "2px", "outline-color": "#ed2253", "outline-offset": "5px", "border-radius": "8px" } },
];

/** The light theme's overrides (root element with the class "light"). */
export const LIGHT: StyleRow[] = [
  { row: "light free-app", at: "#fx-app", want: { "background-color": "#f5f6f7", color: "#20242a" } },
  { row: "light free-header", at: "#fx-app .free-header", want: { "background-color": "#ffffff", "border-bottom-color": "#cbd0d7" } },
  { row: "light free-panel", at: ".free-panel", want: { "background-color": "#ffffff", "border-color": "#cbd0d7" } },
  { row: "light free-project", at: ".free-project", want: { "background-color": "#ffffff", "border-color": "#cbd0d7" } },
  { row: "light free-drop", at: ".free-drop", want: { "background-color": "#eef1f3", "border-color": "#cbd0d7" } },
  { row: "light free-sidebar", at: ".free-sidebar", want: { "background-color": "#eef1f3", "border-right-color": "#cbd0d7" } },
  { row: "light buttons", at: "#fx-button", want: { "background-color": "#ffffff", "border-color": "#bec5ce", color: "#292e36" } },
  { row: "light free-actions links", at: "#fx-action-link", want: { "background-color": "#ffffff", "border-color": "#bec5ce", color: "#292e36" } },
  { row: "light buttons: hover", at: "#fx-button", state: "hover", want: { "background-color": "#e5eaee", "border-color": "#6f7884" } },
  { row: "light free-primary", at: "#fx-primary", want: { "background-color": "#bd284b", color: "#ffffff" } },
  { row: "light free-primary: hover", at: "#fx-primary", state: "hover", want: { "background-color": "#a91c3e" } },
  { row: "light free-drop-button", at: ".free-drop-button", want: { "background-color": TRANSPARENT, "border-color": TRANSPARENT } },
  { row: "light free-icon", at: "#fx-back", want: { "background-color": TRANSPARENT, "border-color": TRANSPARENT } },
  { row: "light fields", at: "#fx-input", want: { "background-color": "#ffffff", "border-color": "#bcc5cf", color: "#20242a" } },
  ...["#fx-input", "#fx-select"].map((at): StyleRow => ({
    row: "light fields: keyboard focus",
    at,
    state: "focus",
    want: { "outline-style": "solid", "outline-width": "2px", "outline-color": "#3d8f8f" },
  })),
  { row: "light labels", at: "#fx-label", want: { color: "#3c4653" } },
  { row: "light cast descriptions", at: ".free-character p", want: { color: "#3c4653" } },
  { row: "light panel tool labels", at: ".free-panel-tools > span", want: { color: "#3c4653" } },
  { row: "light free-sponsor", at: "#fx-dashboard .free-sponsor", want: { color: "#3c4653", "border-top-color": "#cbd0d7" } },
  { row: "light chapter small lines", at: ".free-chapter small", want: { color: "#556171" } },
  { row: "light chapter heading", at: ".free-chapter-heading h2", want: { color: "#556171" } },
  { row: "light chapter numbers", at: ".free-chapter-number", want: { color: "#556171" } },
  { row: "light free-empty", at: ".free-empty", want: { color: "#556171" } },
  { row: "light free-footnote", at: ".free-footnote", want: { color: "#556171" } },
  { row: "light free-muted", at: "#fx-muted", want: { color: "#556171" } },
  { row: "light sponsor spans", at: "#fx-dashboard .free-sponsor span", want: { color: "#556171" } },
  { row: "light free-active", at: "#fx-active", want: { color: "#8b5c04" } },
  { row: "light cast role lines", at: ".free-character strong + small", want: { color: "#187151" } },
  { row: "light free-complete", at: "#fx-complete", want: { color: "#187151" } },
  { row: "light free-progress", at: ".free-progress", want: { color: "#187151" } },
  { row: "light beat numbers", at: ".free-beats strong", want: { color: "#a42445" } },
  { row: "light free-brand-icon", at: "#fx-app .free-brand-icon", want: { color: "#a42445" } },
  { row: "light free-line-number", at: ".free-line-number", want: { color: "#a42445" } },
  { row: "light sponsor small text", at: "#fx-dashboard .free-sponsor small", want: { color: "#72508e" } },
  { row: "light sponsor icon", at: "#fx-dashboard .free-sponsor > svg", want: { color: "#72508e" } },
  { row: "light selected button", at: "#fx-selected", want: { "background-color": "#fce9ed", "border-color": "#c9627c", color: "#9b1b3d" } },
  { row: "light free-error", at: "#fx-error", want: { "background-color": "#fff0f1", color: "#a11a36" } },
  { row: "light free-notice", at: "#fx-notice", want: { "background-color": "#fff8e8", color: "#795910" } },
  { row: "light beat rules", at: ".free-beats li", want: { "border-top-color": "#cbd0d7" } },
  { row: "light cast rules", at: ".free-character", want: { "border-bottom-color": "#cbd0d7" } },
  { row: "light script line rules", at: ".free-script-line", want: { "border-bottom-color": "#cbd0d7" } },
  { row: "light settings section rules", at: ".free-settings-section", want: { "border-top-color": "#cbd0d7" } },
  { row: "light tab rules", at: ".free-tabs", want: { "border-bottom-color": "#cbd0d7" } },
  { row: "light voice line rules", at: ".free-voice-lines li", want: { "border-bottom-color": "#cbd0d7" } },
  { row: "light free-project-placeholder", at: ".free-project-placeholder", want: { "background-color": "#e5eef1", color: "#366575" } },
  { row: "light progress track", at: "#fx-progress-bar", want: { "background-color": "#d6dfe2" } },
];
