// Stand-ins for the sign-in library: the page's own logic runs, the library's calls are recorded.
import { vi } from "vitest";

export interface FakeUser {
  uid: string;
  email: string | null;
  displayName: string | null;
  emailVerified: boolean;
  getIdToken: ReturnType<typeof vi.fn>;
}

type Listener = (user: FakeUser | null) => void;

export const fakeAuth: { currentUser: FakeUser | null; listeners: Listener[] } = { currentUser: null, listeners: [] };

export function fakeUser(fields: Partial<FakeUser> = {}): FakeUser {
  return {
    uid: "user-1",
    email: "reader@example.test",
    displayName: null,
    emailVerified: true,
    getIdToken: vi.fn(async () => "id-token-1"),
    ...fields,
  };
}

/** Signs `user` in (or out with null) as the library would announce it. */
export function announce(user: FakeUser | null) {
  fakeAuth.currentUser = user;
  fakeAuth.listeners.forEach((listener) => listener(user));
}

export const authModule = {
  initializeAuth: vi.fn(() => fakeAuth),
  connectAuthEmulator: vi.fn(),
  browserLocalPersistence: { type: "LOCAL" },
  browserSessionPersistence: { type: "SESSION" },
  setPersistence: vi.fn(async () => {}),
  signInWithEmailAndPassword: vi.fn(async () => ({ user: fakeUser() })),
  createUserWithEmailAndPassword: vi.fn(async () => ({ user: fakeUser({ emailVerified: false }) })),
  updateProfile: vi.fn(async () => {}),
  sendEmailVerification: vi.fn(async () => {}),
  sendPasswordResetEmail: vi.fn(async () => {}),
  reload: vi.fn(async () => {}),
  signOut: vi.fn(async () => announce(null)),
  onIdTokenChanged: vi.fn((_auth: unknown, next: Listener) => {
    fakeAuth.listeners.push(next);
    queueMicrotask(() => next(fakeAuth.currentUser));
    return () => {
      fakeAuth.listeners = fakeAuth.listeners.filter((listener) => listener !== next);
    };
  }),
};

export const appModule = {
  getApps: vi.fn(() => []),
  initializeApp: vi.fn(() => ({ name: "[DEFAULT]" })),
};

export function resetFakeFirebase() {
  fakeAuth.currentUser = null;
  fakeAuth.listeners = [];
  Object.values(authModule).forEach((value) => {
    if (typeof value === "function" && "mockClear" in value) (value as ReturnType<typeof vi.fn>).mockClear();
  });
}
