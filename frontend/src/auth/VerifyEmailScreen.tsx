import { reload, sendEmailVerification, type User } from "firebase/auth";
import { MailCheck } from "lucide-react";
import { useEffect, useState } from "react";
import { authErrorText, getAppAuth } from "@/auth/firebase";

const RESEND_PAUSE_MS = 60_000;

export function VerifyEmailScreen({
  user,
  logout,
  verified,
}: {
  user: User;
  logout: () => Promise<void> | void;
  verified: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [sent, setSent] = useState(false);

  useEffect(() => {
    if (!sent) return;
    const timer = setTimeout(() => setSent(false), RESEND_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [sent]);

  const checkVerified = async () => {
    setBusy(true);
    try {
      const current = getAppAuth().currentUser ?? user;
      await reload(current);
      await current.getIdToken(true);
      if (current.emailVerified) verified();
      else setMessage("Your email has not been verified yet.");
    } catch (error) {
      setMessage(authErrorText(error));
    } finally {
      setBusy(false);
    }
  };

  const resend = async () => {
    setBusy(true);
    try {
      await sendEmailVerification(getAppAuth().currentUser ?? user);
      setSent(true);
      setMessage("Verification email sent. Check your inbox and spam folder.");
    } catch (error) {
      setMessage(authErrorText(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="free-app">
      <div className="free-verification">
        <MailCheck aria-hidden="true" />
        <h1>Verify your email</h1>
        <p className="free-muted">{user.email}</p>
        {message && <p role="status">{message}</p>}
        <button type="button" className="free-primary" disabled={busy} onClick={checkVerified}>
          I have verified my email
        </button>
        <button type="button" disabled={busy || sent} onClick={resend}>
          {sent ? "Email sent" : "Send verification email"}
        </button>
        <button type="button" onClick={() => void logout()}>
          Sign out
        </button>
      </div>
    </div>
  );
}
