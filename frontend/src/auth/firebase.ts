import { getApps, initializeApp } from "firebase/app";
import {
  browserLocalPersistence,
  browserSessionPersistence,
  connectAuthEmulator,
  initializeAuth,
  type Auth,
} from "firebase/auth";

const env = import.meta.env;

/** The sign-in project's values; deployment settings given at build time, none built in. */
export const SIGN_IN_CONFIG = {
  apiKey: env.REACT_APP_FIREBASE_API_KEY ?? "",
  authDomain: env.REACT_APP_FIREBASE_AUTH_DOMAIN ?? "",
  projectId: env.REACT_APP_FIREBASE_PROJECT_ID ?? "",
  appId: env.REACT_APP_FIREBASE_APP_ID ?? "",
};

export const SIGN_IN_READY = Object.values(SIGN_IN_CONFIG).every((value) => value.trim() !== "");

const UNAVAILABLE = "Account sign-in is unavailable. Contact support for an updated installer.";

/** A test build's local stand-in for the sign-in service; only a loopback address is accepted. */
export function emulatorAddress(value: string | undefined): string | null {
  const text = (value ?? "").trim();
  if (!text) return null;
  try {
    const url = new URL(text);
    if (url.protocol !== "http:" || !["127.0.0.1", "localhost"].includes(url.hostname)) return null;
    return url.origin;
  } catch {
    return null;
  }
}

let auth: Auth | null = null;

export function getAppAuth(): Auth {
  if (!SIGN_IN_READY) throw new Error(UNAVAILABLE);
  if (auth) return auth;
  const app = getApps()[0] ?? initializeApp(SIGN_IN_CONFIG);
  // No popup or redirect resolver: the page's policy admits no outside script or frame. The signed-in
  // state is found in whichever storage "Remember me" chose last time.
  auth = initializeAuth(app, { persistence: [browserLocalPersistence, browserSessionPersistence] });
  const emulator = emulatorAddress(env.REACT_APP_FIREBASE_AUTH_EMULATOR);
  if (emulator) connectAuthEmulator(auth, emulator, { disableWarnings: true });
  return auth;
}

/** The signed-in user's ID token for a request to the engine, or null when nobody is signed in. */
export async function currentIdToken(): Promise<string | null> {
  if (!SIGN_IN_READY) return null;
  const user = getAppAuth().currentUser;
  if (!user) return null;
  return user.getIdToken();
}

const INCORRECT = "The email or password is incorrect.";
const WEAK = "Choose a stronger password that meets your account's password policy.";

const AUTH_ERROR_TEXTS: Record<string, string> = {
  "auth/invalid-credential": INCORRECT,
  "auth/wrong-password": INCORRECT,
  "auth/user-not-found": INCORRECT,
  "auth/email-already-in-use": "Account creation could not finish. Try signing in or resetting your password.",
  "auth/weak-password": WEAK,
  "auth/password-does-not-meet-requirements": WEAK,
  "auth/admin-restricted-operation": "New account registration is disabled for this app. Contact support.",
  "auth/invalid-email": "Enter a valid email address.",
  "auth/too-many-requests": "Too many attempts. Wait a moment and try again.",
  "auth/network-request-failed": "Could not connect. Check your internet connection and try again.",
  "auth/operation-not-allowed": "Enable Email/Password sign-in in your Firebase project first.",
  "auth/invalid-api-key": "The Firebase configuration needs a valid API key.",
  "auth/user-disabled": "This account is disabled.",
};

// A project that turns on reCAPTCHA Enterprise for e-mail and password makes the library load Google's
// reCAPTCHA script, which the shell's security policy (rightly) does not admit: the server then refuses the
// token-less request, or the library fails on the blocked script with a bare internal error.
const RECAPTCHA =
  "Sign-in needs a reCAPTCHA check that the studio cannot run. Turn off reCAPTCHA protection for email and password sign-in in the Firebase project.";
const RECAPTCHA_CODES = [
  "auth/missing-recaptcha-token",
  "auth/invalid-recaptcha-token",
  "auth/invalid-recaptcha-action",
  "auth/missing-recaptcha-version",
  "auth/invalid-recaptcha-version",
];

/** True when the library failed on a script it could not load from Google's reCAPTCHA address. */
function blockedRecaptchaScript(error: unknown): boolean {
  const source = ((error as { customData?: { target?: { src?: unknown } } } | null)?.customData?.target)?.src;
  return typeof source === "string" && /^https:\/\/www\.google\.com\/recaptcha\//.test(source);
}

export function authErrorText(error: unknown): string {
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === "string" && (RECAPTCHA_CODES.includes(code) || (code === "auth/internal-error" && blockedRecaptchaScript(error)))) {
    return RECAPTCHA;
  }
  return (typeof code === "string" && Object.hasOwn(AUTH_ERROR_TEXTS, code) && AUTH_ERROR_TEXTS[code]) ||
    "Sign-in could not finish. Check the Firebase configuration and try again.";
}
