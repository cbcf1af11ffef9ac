import { openUrl } from "@/lib/api";

/** The provider pages the help box opens. */
export const PROVIDER_PAGES = {
  geminiKeys: "https://aistudio.google.com/app/apikey",
  ollamaKeys: "https://ollama.com/settings/keys",
  geminiPrices: "https://ai.google.dev/gemini-api/docs/pricing",
  ollamaPrices: "https://ollama.com/pricing",
} as const;

const open = (url: string) => {
  openUrl(url).catch(() => {
    // nothing to tell: the user can open the page by hand
  });
};

export function ApiKeyHelp({ provider = "gemini" }: { provider?: string }) {
  const gemini = provider === "gemini";
  return (
    <details className="free-api-help" data-tour="api-help" open>
      <summary>New to API keys? Start here</summary>
      <p>An API key lets Veltrane use your AI account. Keep it private, like a password.</p>
      <ol>
        <li>
          <button
            type="button"
            className="free-link"
            onClick={() => open(gemini ? PROVIDER_PAGES.geminiKeys : PROVIDER_PAGES.ollamaKeys)}
          >
            {`Open ${gemini ? "Google AI Studio" : "Ollama Cloud"} to create a key`}
          </button>
          . Sign in, create a key and copy it. For Google, select or create the project requested on that page.
        </li>
        <li>Paste it into API key below. Click Load models and choose a model that can read images.</li>
        <li>
          Click Test connection, then Save settings. A successful test means the key and model can connect; it does
          not guarantee enough allowance for a large chapter.
        </li>
      </ol>
      <p>
        <strong>Before you spend:</strong>{" "}
        {gemini
          ? "Gemini API usage is separate from a Gemini chat subscription. Free access depends on the model and limits. Paid models may require billing and a minimum prepayment shown by Google."
          : "Use an Ollama cloud model. Cloud access has its own plan, usage limits and possible charges; no local Ollama installation is needed."}
      </p>
      <p>
        Prices vary by model and usage. Start with a small chapter, check your provider&apos;s usage page, and set any
        available spending limits. If you run out of credits or allowance, add funds or wait for the provider&apos;s
        reset before retrying.
      </p>
      <button
        type="button"
        className="free-link"
        onClick={() => open(gemini ? PROVIDER_PAGES.geminiPrices : PROVIDER_PAGES.ollamaPrices)}
      >
        {`Check current ${gemini ? "Gemini" : "Ollama"} prices and limits`}
      </button>
    </details>
  );
}
