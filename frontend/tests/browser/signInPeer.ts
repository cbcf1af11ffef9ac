// A stand-in for the sign-in service on a free port of 127.0.0.1, answering the sign-in library's Identity
// Toolkit and token calls in the form of the service's local emulator. It records every call and can be told to
// mark an address verified or to fail the next call of an action with a chosen code. Calls may come to it as to
// a proxy, with their whole address in the request line.
import type { AddressInfo } from "node:net";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { randomUUID } from "node:crypto";

export interface PeerCall {
  action: string;
  email?: string;
  password?: string;
  displayName?: string;
  requestType?: string;
}

interface Account {
  localId: string;
  email: string;
  password: string;
  displayName?: string;
  emailVerified: boolean;
  createdAt: string;
}

const PROJECT = "kelvo-test";

const b64 = (value: unknown) => Buffer.from(JSON.stringify(value)).toString("base64url");

function idToken(account: Account) {
  const now = Math.floor(Date.now() / 1000);
  return `${b64({ alg: "none", typ: "JWT" })}.${b64({
    iss: `https://securetoken.google.com/${PROJECT}`,
    aud: PROJECT,
    auth_time: now,
    user_id: account.localId,
    sub: account.localId,
    iat: now,
    exp: now + 3600,
    email: account.email,
    email_verified: account.emailVerified,
    firebase: { identities: { email: [account.email] }, sign_in_provider: "password" },
  })}.`;
}

export class SignInPeer {
  calls: PeerCall[] = [];
  private accounts = new Map<string, Account>();
  private refresh = new Map<string, string>();
  private failures = new Map<string, string>();
  private server: Server | null = null;
  private listenPort = 0;

  /** The port the system gave it, once started. */
  get port() {
    return this.listenPort;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    this.server = createServer((req, res) => void this.answer(req, res));
    await new Promise<void>((resolve, reject) => {
      this.server!.once("error", reject);
      this.server!.listen(0, "127.0.0.1", () => resolve());
    });
    this.listenPort = (this.server.address() as AddressInfo).port;
  }

  async stop() {
    await new Promise((resolve) => this.server?.close(resolve));
  }

  /** An account made beforehand, as if signed up and verified earlier. */
  addAccount(email: string, password: string) {
    const localId = randomUUID().replaceAll("-", "").slice(0, 28);
    this.accounts.set(email, { localId, email, password, emailVerified: true, createdAt: String(Date.now()) });
  }

  markVerified(email: string) {
    const account = this.accounts.get(email);
    if (!account) throw new Error(`No account for ${email}`);
    account.emailVerified = true;
  }

  /** The next call of `action` (for example "signInWithPassword") fails with the service's `code`. */
  failNext(action: string, code: string) {
    this.failures.set(action, code);
  }

  private session(account: Account) {
    const refreshToken = randomUUID();
    this.refresh.set(refreshToken, account.email);
    return { idToken: idToken(account), refreshToken, expiresIn: "3600" };
  }

  private byIdToken(token: unknown): Account | undefined {
    if (typeof token !== "string") return undefined;
    try {
      const payload = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString());
      return this.accounts.get(payload.email);
    } catch {
      return undefined;
    }
  }

  private userRecord(account: Account) {
    return {
      localId: account.localId,
      email: account.email,
      displayName: account.displayName,
      emailVerified: account.emailVerified,
      providerUserInfo: [{ providerId: "password", email: account.email, federatedId: account.email, rawId: account.email, displayName: account.displayName }],
      passwordUpdatedAt: 1,
      validSince: "1",
      createdAt: account.createdAt,
      lastLoginAt: account.createdAt,
    };
  }

  private async answer(req: IncomingMessage, res: ServerResponse) {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] ?? "*");
    if (req.method === "OPTIONS") return void res.writeHead(204).end();
    const chunks: Buffer[] = [];
    for await (const chunk of req) chunks.push(chunk as Buffer);
    const text = Buffer.concat(chunks).toString();
    const url = new URL(req.url ?? "/", this.origin);
    const json = (status: number, value: unknown) => {
      res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(value));
    };
    const refuse = (message: string) => json(400, { error: { code: 400, message, errors: [{ message, reason: "invalid", domain: "global" }] } });

    if (url.pathname === "/securetoken.googleapis.com/v1/token") {
      const form = new URLSearchParams(text);
      const email = this.refresh.get(form.get("refresh_token") ?? "");
      const account = email ? this.accounts.get(email) : undefined;
      this.calls.push({ action: "token", email });
      if (!account) return refuse("INVALID_REFRESH_TOKEN");
      const session = this.session(account);
      return json(200, {
        access_token: session.idToken,
        id_token: session.idToken,
        refresh_token: session.refreshToken,
        expires_in: "3600",
        token_type: "Bearer",
        user_id: account.localId,
        project_id: PROJECT,
      });
    }

    const action = url.pathname.match(/^\/identitytoolkit\.googleapis\.com\/v1\/accounts:(\w+)$/)?.[1];
    if (!action) return json(404, { error: { code: 404, message: "NOT_FOUND" } });
    const body = text ? JSON.parse(text) : {};
    const account = this.byIdToken(body.idToken) ?? (typeof body.email === "string" ? this.accounts.get(body.email) : undefined);
    this.calls.push({ action, email: body.email ?? account?.email, password: body.password, displayName: body.displayName, requestType: body.requestType });
    const failure = this.failures.get(action);
    if (failure) {
      this.failures.delete(action);
      return refuse(failure);
    }

    switch (action) {
      case "signUp": {
        if (this.accounts.has(body.email)) return refuse("EMAIL_EXISTS");
        this.addAccount(body.email, body.password);
        const created = this.accounts.get(body.email)!;
        created.emailVerified = false;
        return json(200, { kind: "identitytoolkit#SignupNewUserResponse", localId: created.localId, email: created.email, ...this.session(created) });
      }
      case "signInWithPassword": {
        const known = this.accounts.get(body.email);
        if (!known || known.password !== body.password) return refuse("INVALID_LOGIN_CREDENTIALS");
        return json(200, { kind: "identitytoolkit#VerifyPasswordResponse", localId: known.localId, email: known.email, displayName: known.displayName ?? "", registered: true, ...this.session(known) });
      }
      case "lookup":
        if (!account) return refuse("INVALID_ID_TOKEN");
        return json(200, { kind: "identitytoolkit#GetAccountInfoResponse", users: [this.userRecord(account)] });
      case "update":
        if (!account) return refuse("INVALID_ID_TOKEN");
        if (typeof body.displayName === "string") account.displayName = body.displayName;
        return json(200, { kind: "identitytoolkit#SetAccountInfoResponse", ...this.userRecord(account), ...this.session(account) });
      case "sendOobCode":
        return json(200, { kind: "identitytoolkit#GetOobConfirmationCodeResponse", email: body.email ?? account?.email });
      default:
        return refuse("OPERATION_NOT_ALLOWED");
    }
  }
}
