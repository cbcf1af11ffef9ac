import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { announce, authModule, fakeAuth, fakeUser, resetFakeFirebase } from "./fakeFirebase";

vi.mock("firebase/auth", async () => (await import("./fakeFirebase")).authModule);
vi.mock("firebase/app", async () => (await import("./fakeFirebase")).appModule);

const { AuthProvider } = await import("@/auth/AuthProvider");
const { authErrorText, emulatorAddress } = await import("@/auth/firebase");
const { accountLabel } = await import("@/auth/AccountMenu");

beforeEach(() => resetFakeFirebase());

const renderGate = async () => {
  render(
    <AuthProvider>
      <p>Studio screens</p>
    </AuthProvider>,
  );
  await act(async () => {});
};

const field = (name: string) => screen.getByLabelText(name, { selector: "input" }) as HTMLInputElement;

describe("sign-in screen", () => {
  it("signs in with the address trimmed and the password as typed, then empties the password", async () => {
    const user = userEvent.setup();
    authModule.signInWithEmailAndPassword.mockRejectedValueOnce({ code: "auth/invalid-credential" });
    await renderGate();
    await user.type(field("Email address"), "  reader@example.test ");
    await user.type(field("Password"), " short pw ");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(authModule.setPersistence).toHaveBeenCalledWith(fakeAuth, authModule.browserSessionPersistence);
    expect(authModule.signInWithEmailAndPassword).toHaveBeenCalledWith(fakeAuth, "reader@example.test", " short pw ");
    expect(screen.getByRole("alert").textContent).toBe("The email or password is incorrect.");
    expect(field("Password").value).toBe("");
    await user.click(screen.getByRole("button", { name: "Create an account" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("remembers the session in local storage when asked", async () => {
    const user = userEvent.setup();
    await renderGate();
    await user.type(field("Email address"), "reader@example.test");
    await user.type(field("Password"), "x");
    await user.click(screen.getByLabelText("Remember me on this computer"));
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(authModule.setPersistence).toHaveBeenCalledWith(fakeAuth, authModule.browserLocalPersistence);
  });

  const signUp = async (name: string, email: string, password: string) => {
    const user = userEvent.setup();
    await renderGate();
    await user.click(screen.getByRole("button", { name: "Create an account" }));
    await user.type(field("User name"), name);
    await user.type(field("Email address"), email);
    await user.type(field("Password"), password);
    await user.click(screen.getByRole("button", { name: "Create account" }));
  };

  it("refuses an 11-character signup password before any library call", async () => {
    await signUp("Reader", "reader@example.test", "12345678901");
    expect(authModule.setPersistence).not.toHaveBeenCalled();
    expect(authModule.createUserWithEmailAndPassword).not.toHaveBeenCalled();
  });

  it("creates the account, names it and sends the verification mail", async () => {
    await signUp("  Reader  ", " reader@example.test", "123456789012");
    expect(authModule.createUserWithEmailAndPassword).toHaveBeenCalledWith(fakeAuth, "reader@example.test", "123456789012");
    expect(authModule.updateProfile).toHaveBeenCalledWith(expect.anything(), { displayName: "Reader" });
    expect(authModule.sendEmailVerification).toHaveBeenCalled();
  });

  it("stops the user name at 50 characters", async () => {
    await renderGate();
    fireEvent.click(screen.getByRole("button", { name: "Create an account" }));
    expect(field("User name").maxLength).toBe(50);
  });

  it("sends the reset link and always shows the same notice", async () => {
    const user = userEvent.setup();
    await renderGate();
    await user.click(screen.getByRole("button", { name: "Forgot password?" }));
    await user.type(field("Email address"), " nobody@example.test ");
    await user.click(screen.getByRole("button", { name: "Send reset link" }));
    expect(authModule.sendPasswordResetEmail).toHaveBeenCalledWith(fakeAuth, "nobody@example.test");
    expect(authModule.setPersistence).not.toHaveBeenCalled();
    expect(screen.getByRole("status").textContent).toBe("If this email has an account, a password reset link will arrive shortly.");
  });

  it("disables the form while a request runs", async () => {
    const user = userEvent.setup();
    let finish: () => void = () => {};
    authModule.signInWithEmailAndPassword.mockImplementationOnce(() => new Promise<never>((_r, reject) => (finish = () => reject({ code: "auth/network-request-failed" }))));
    await renderGate();
    await user.type(field("Email address"), "reader@example.test");
    await user.type(field("Password"), "pw");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.getByRole("button", { name: "Please wait…" })).toHaveProperty("disabled", true);
    expect(field("Email address").disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Create an account" })).toHaveProperty("disabled", true);
    await act(async () => finish());
    expect(screen.getByRole("alert").textContent).toBe("Could not connect. Check your internet connection and try again.");
  });
});

describe("session gate", () => {
  it("shows the studio to a verified user and the verification screen to an unverified one", async () => {
    announce(fakeUser({ emailVerified: false }));
    await renderGate();
    expect(screen.getByText("Verify your email")).toBeTruthy();
    const user = fakeAuth.currentUser!;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "I have verified my email" })));
    expect(screen.getByRole("status").textContent).toBe("Your email has not been verified yet.");
    authModule.reload.mockImplementationOnce(async () => {
      user.emailVerified = true;
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "I have verified my email" })));
    expect(user.getIdToken).toHaveBeenLastCalledWith(true);
    expect(screen.getByText("Studio screens")).toBeTruthy();
  });

  it("keeps the resend button disabled for a minute after a send", async () => {
    announce(fakeUser({ emailVerified: false }));
    await renderGate();
    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send verification email" })));
    expect(screen.getByRole("button", { name: "Email sent" })).toHaveProperty("disabled", true);
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(screen.getByRole("button", { name: "Email sent" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByRole("button", { name: "Send verification email" })).toHaveProperty("disabled", false);
  });

  it("returns to the sign-in screen when the user signs out", async () => {
    announce(fakeUser({ emailVerified: false }));
    await renderGate();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(authModule.signOut).toHaveBeenCalled();
    expect(screen.getByRole("heading", { name: "Pick up your story" })).toBeTruthy();
  });
});

describe("texts", () => {
  it.each([
    ["auth/invalid-credential", "The email or password is incorrect."],
    ["auth/wrong-password", "The email or password is incorrect."],
    ["auth/email-already-in-use", "Account creation could not finish. Try signing in or resetting your password."],
    ["auth/password-does-not-meet-requirements", "Choose a stronger password that meets your account's password policy."],
    ["auth/too-many-requests", "Too many attempts. Wait a moment and try again."],
    ["auth/user-disabled", "This account is disabled."],
    ["auth/quota-exceeded", "Sign-in could not finish. Check the Firebase configuration and try again."],
    ["toString", "Sign-in could not finish. Check the Firebase configuration and try again."],
    [undefined, "Sign-in could not finish. Check the Firebase configuration and try again."],
  ])("%s", (code, text) => {
    expect(authErrorText({ code })).toBe(text);
  });

  it.each([
    [{ code: "auth/missing-recaptcha-token" }, true],
    [{ code: "auth/invalid-recaptcha-token" }, true],
    [{ code: "auth/invalid-recaptcha-action" }, true],
    [{ code: "auth/missing-recaptcha-version" }, true],
    [{ code: "auth/invalid-recaptcha-version" }, true],
    // the library's failure on the script the security policy blocked
    [{ code: "auth/internal-error", customData: { target: { src: "https://www.google.com/recaptcha/enterprise.js?render=key" } } }, true],
    [{ code: "auth/internal-error", customData: { target: { src: "https://apis.google.com/js/api.js" } } }, false],
    [{ code: "auth/internal-error" }, false],
  ])("a reCAPTCHA refusal %j is named as such: %s", (error, named) => {
    expect(authErrorText(error).includes("reCAPTCHA")).toBe(named);
  });

  it.each([
    [{ displayName: "Mara", email: "m@example.test" }, "Mara"],
    [{ displayName: null, email: "reader.one@example.test" }, "reader.one"],
    [{ displayName: "", email: "" }, "Account"],
    [null, "Account"],
  ])("account label of %j is %s", (user, label) => {
    expect(accountLabel(user)).toBe(label);
  });

  it.each([
    ["http://127.0.0.1:9099", "http://127.0.0.1:9099"],
    ["http://localhost:9099/", "http://localhost:9099"],
    ["https://auth.example.test", null],
    ["http://10.0.0.2:9099", null],
    ["", null],
    [undefined, null],
  ])("the test sign-in peer %s is used as %s", (value, used) => {
    expect(emulatorAddress(value)).toBe(used);
  });
});
