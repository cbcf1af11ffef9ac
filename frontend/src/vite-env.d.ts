/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly REACT_APP_BACKEND_URL?: string;
  readonly REACT_APP_FIREBASE_API_KEY?: string;
  readonly REACT_APP_FIREBASE_AUTH_DOMAIN?: string;
  readonly REACT_APP_FIREBASE_PROJECT_ID?: string;
  readonly REACT_APP_FIREBASE_APP_ID?: string;
  readonly REACT_APP_FIREBASE_AUTH_EMULATOR?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

/** What the desktop shell adds to its own page (see shell/README.md). */
interface KelvoShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  engine_token?: () => Promise<unknown> | unknown;
  /** Where the shell started its engine ("http://127.0.0.1:<port>"). */
  engine_origin?: string;
  dialog?: {
    confirm(message: string, options?: unknown): Promise<boolean>;
  };
  label?: string;
}

interface PywebviewApi {
  open_path?: (path: string) => unknown;
  open_url?: (url: string) => unknown;
}

interface Window {
  __KELVO_SHELL__?: KelvoShellBridge;
  pywebview?: { api?: PywebviewApi };
}
