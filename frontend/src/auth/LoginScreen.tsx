import {
  browserLocalPersistence,
  browserSessionPersistence,
  createUserWithEmailAndPassword,
  sendEmailVerification,
  sendPasswordResetEmail,
  setPersistence,
  signInWithEmailAndPassword,
  updateProfile,
} from "firebase/auth";
import { ArrowRight, Eye, EyeOff } from "lucide-react";
import { useState, type FormEvent } from "react";
import { authErrorText, getAppAuth, SIGN_IN_READY } from "@/auth/firebase";
import { BrandMark } from "@/components/BrandMark";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";

type Mode = "login" | "signup" | "reset";

const MIN_SIGNUP_PASSWORD = 12;

const HEADINGS: Record<Mode, string> = {
  login: "Pick up your story",
  signup: "Create your account",
  reset: "Reset your password",
};
const SUBMITS: Record<Mode, string> = { login: "Sign in", signup: "Create account", reset: "Send reset link" };

export function LoginScreen({ configurationError }: { configurationError: string }) {
  const [mode, setMode] = useState<Mode>("login");
  const [email, setEmail] = useState("");
  const [userName, setUserName] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");

  const switchMode = (next: Mode) => {
    setMode(next);
    setError("");
    setNotice("");
    setPassword("");
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    // The browser's own form rules stop a short password first; this holds where they are not checked.
    if (mode === "signup" && password.length < MIN_SIGNUP_PASSWORD) return;
    setError("");
    setNotice("");
    setBusy(true);
    try {
      const auth = getAppAuth();
      const address = email.trim();
      if (mode !== "reset") {
        await setPersistence(auth, remember ? browserLocalPersistence : browserSessionPersistence);
      }
      if (mode === "reset") {
        await sendPasswordResetEmail(auth, address);
        setNotice("If this email has an account, a password reset link will arrive shortly.");
      } else if (mode === "signup") {
        const { user } = await createUserWithEmailAndPassword(auth, address, password);
        await updateProfile(user, { displayName: userName.trim() });
        await sendEmailVerification(user);
      } else {
        await signInWithEmailAndPassword(auth, address, password);
      }
    } catch (failure) {
      setError(authErrorText(failure));
    } finally {
      setPassword("");
      setBusy(false);
    }
  };

  const link = (label: string, next: Mode) => (
    <button
      type="button"
      className="text-sm text-primary underline-offset-4 hover:underline disabled:opacity-50"
      disabled={busy}
      onClick={() => switchMode(next)}
    >
      {label}
    </button>
  );

  return (
    // The page itself never scrolls (the studio's columns scroll on their own), so this screen scrolls in a
    // box of the window's height: on a low window the form's button stays within reach.
    <div className="h-screen overflow-y-auto">
      <div className="grid min-h-full lg:grid-cols-2">
        <section className="veltrane-login-brand flex flex-col">
          <div className="veltrane-login-heading">
            <BrandMark decorative />
            <h1 className="text-2xl font-semibold">Veltrane</h1>
          </div>
          <div className="veltrane-login-art">
            <img src="/branding/veltrane-logo.png" width={1679} height={937} alt="Veltrane - The human-like kelvo recapper" />
          </div>
          <p className="veltrane-login-footer">Projects stored on this computer</p>
        </section>
        <section className="flex items-center justify-center p-8">
          <form className="grid w-full max-w-sm gap-4" onSubmit={submit}>
            <p className="overline text-primary">Welcome to your studio</p>
            <h2 className="text-2xl font-semibold">{HEADINGS[mode]}</h2>
            <p className="text-sm text-muted-foreground">
              {mode === "reset" ? "We’ll email you a link to choose a new password." : "Sign in to open your local vaduz workspace."}
            </p>
            {!SIGN_IN_READY && (
              <div role="status" className="rounded-md border border-border p-3 text-sm">
                Account sign-in is awaiting Firebase setup.
              </div>
            )}
            {mode === "signup" && (
              <label className="grid gap-2 text-sm">
                User name
                <Input value={userName} onChange={(e) => setUserName(e.target.value)} required maxLength={50} disabled={busy} autoComplete="username" />
              </label>
            )}
            <label className="grid gap-2 text-sm">
              Email address
              <Input
                type="email"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
                required
                disabled={busy}
                placeholder="you@example.com"
                autoComplete="email"
              />
            </label>
            {mode !== "reset" && (
              <label className="grid gap-2 text-sm">
                Password
                <span className="relative block">
                  <Input
                    type={showPassword ? "text" : "password"}
                    value={password}
                    onChange={(e) => setPassword(e.target.value)}
                    required
                    minLength={mode === "signup" ? MIN_SIGNUP_PASSWORD : undefined}
                    disabled={busy}
                    className="pr-10"
                    autoComplete={mode === "signup" ? "new-password" : "current-password"}
                  />
                  <button
                    type="button"
                    className="absolute right-1 top-1/2 -translate-y-1/2 p-1.5 text-muted-foreground"
                    aria-label={showPassword ? "Hide password" : "Show password"}
                    aria-pressed={showPassword}
                    onClick={() => setShowPassword((shown) => !shown)}
                    disabled={busy}
                  >
                    {showPassword ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
                  </button>
                </span>
              </label>
            )}
            {mode !== "reset" && (
              <label className="flex items-center gap-2 text-sm">
                <input type="checkbox" className="focusable" checked={remember} onChange={(e) => setRemember(e.target.checked)} disabled={busy} />
                Remember me on this computer
              </label>
            )}
            {(error || configurationError) && (
              <p role="alert" className="text-sm text-red-500 [.light_&]:text-red-700">
                {error || configurationError}
              </p>
            )}
            {notice && (
              <p role="status" className="text-sm text-green-500 [.light_&]:text-green-800">
                {notice}
              </p>
            )}
            <Button type="submit" disabled={busy || !SIGN_IN_READY}>
              {busy ? "Please wait…" : SUBMITS[mode]}
              <ArrowRight aria-hidden="true" />
            </Button>
            <div className="flex flex-wrap justify-between gap-2">
              {mode === "login" ? (
                <>
                  {link("Create an account", "signup")}
                  {link("Forgot password?", "reset")}
                </>
              ) : (
                link("Back to sign in", "login")
              )}
            </div>
          </form>
        </section>
      </div>
    </div>
  );
}
