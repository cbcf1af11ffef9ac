import { onWindows } from "@/lib/host";

export type WorkspaceStep = "panels" | "story" | "script" | "voice" | "export";

export interface TourStep {
  title: string;
  text: string;
  route?: string;
  target?: string;
  workspaceStep?: WorkspaceStep;
  waits?: boolean;
}

export function tourSteps(windows = onWindows()): TourStep[] {
  const editor = windows ? "in Notepad or a text editor" : "in a text editor";
  return [
    {
      title: "Connect your AI",
      route: "/settings",
      target: "ai",
      text: "AI reads your panels and writes the story. Choose Google Gemini or Ollama Cloud below. An API key is a private access code from that company, not your Veltrane password. Use the setup instructions below to get yours, paste it here, then Load models, select a vision model, Test connection and Save settings.",
    },
    {
      title: "Understand the costs",
      route: "/settings",
      target: "api-help",
      text: "Some models offer limited free use; others need billing or a paid plan. Read your provider's prices before adding funds. Test connection also sends a small AI request.",
    },
    {
      title: "Open or create a series",
      route: "/",
      target: "projects",
      waits: true,
      text: "A series keeps its chapters together. Type its name below and click New series, or open an existing series. Then click Next in this guide. Your existing work stays saved.",
    },
    {
      title: "1. Put your panels in order",
      workspaceStep: "panels",
      text: "Add a chapter with the + button beside Chapters. Import the cut panel images for this chapter, then check the reading order. Use the up and down arrows on each panel to correct the order. Use one series per project, with chapters in order, so story and character memory can carry forward.",
    },
    {
      title: "2. Understand the story",
      workspaceStep: "story",
      text: "Click Analyze story when your panels are ready. This sends images to your chosen AI provider and uses its allowance or funds. Complete earlier chapters first for character and story memory. Review the result and correct mistakes before moving on.",
    },
    {
      title: "3. Write and review narration",
      workspaceStep: "script",
      text: "Generate the script after story analysis. Read it, edit names or awkward sentences, and save your changes. AI can make mistakes, so check facts against the panels. Generating again can cost additional provider usage. Saved edits are what script and PDF downloads contain.",
    },
    {
      title: "4. Give it a voice",
      workspaceStep: "voice",
      text: "Choose a voice in Settings, preview it, then generate narration here. Edge TTS needs internet. Kokoro runs on your computer: click Set up Kokoro in Settings once to download its voice files and runtime. You do not need Python, an API key or a paid Kokoro account. Voice changes require regenerating the audio.",
    },
    {
      title: "5. Make your video",
      workspaceStep: "export",
      text: "When every script line has audio, build an MP4 for this chapter. Check the canvas size and frame rate, then save the finished video. Choose Full vaduz in the sidebar to combine all chapters; each chapter must be ready. Exporting the video itself does not call your story AI.",
    },
    {
      title: "Keep a copy of your script",
      target: "downloads",
      text: `At the top of the workspace, use Download script. Choose Current chapter for this chapter only, or Entire project for all saved chapters in number order. The text file contains your narration and can be opened ${editor}. Save any script edits first.`,
    },
  ];
}
