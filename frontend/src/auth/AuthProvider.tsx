import { onIdTokenChanged, signOut, type User } from "firebase/auth";
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { authErrorText, getAppAuth, SIGN_IN_READY } from "@/auth/firebase";
import { LoginScreen } from "@/auth/LoginScreen";
import { VerifyEmailScreen } from "@/auth/VerifyEmailScreen";

export interface AuthValue {
  user: User | null;
  logout: () => Promise<void>;
}

export const AuthContext = createContext<AuthValue | null>(null);

export const useAuth = () => useContext(AuthContext);

// A copy with the library's methods, so that state changes even when the library hands back the same object.
const freshCopy = (user: User): User => Object.assign(Object.create(Object.getPrototypeOf(user)), user);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<User | null>(null);
  const [checking, setChecking] = useState(SIGN_IN_READY);
  const [configurationError, setConfigurationError] = useState("");

  useEffect(() => {
    if (!SIGN_IN_READY) return;
    const fail = (error: unknown) => {
      setConfigurationError(authErrorText(error));
      setChecking(false);
    };
    try {
      return onIdTokenChanged(
        getAppAuth(),
        (next) => {
          setUser(next);
          setChecking(false);
        },
        fail,
      );
    } catch (error) {
      fail(error);
      return undefined;
    }
  }, []);

  const logout = useCallback(async () => {
    try {
      if (SIGN_IN_READY) {
        const auth = getAppAuth();
        if (auth.currentUser) await signOut(auth);
      }
      setUser(null);
    } catch (error) {
      toast.error(authErrorText(error));
    }
  }, []);

  const verified = useCallback(() => {
    const current = getAppAuth().currentUser;
    setUser(current ? freshCopy(current) : null);
  }, []);

  const value = useMemo(() => ({ user, logout }), [user, logout]);

  let screen: ReactNode;
  if (checking) {
    screen = (
      <div className="flex min-h-screen items-center justify-center text-sm text-muted-foreground" role="status">
        Checking your session…
      </div>
    );
  } else if (!user) {
    screen = <LoginScreen configurationError={configurationError} />;
  } else if (!user.emailVerified) {
    screen = <VerifyEmailScreen user={user} logout={logout} verified={verified} />;
  } else {
    screen = children;
  }
  return <AuthContext.Provider value={value}>{screen}</AuthContext.Provider>;
}
