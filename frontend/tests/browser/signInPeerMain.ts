// The sign-in stand-in as a program, for the shell's window tests: `node sign-in-peer.mjs PORT EMAIL PASSWORD`
// serves one account, prints "ready", and stops when its standard input closes.
import { SignInPeer } from "./signInPeer";

const [port, email, password] = process.argv.slice(2);
const peer = new SignInPeer(Number(port));
await peer.start();
peer.addAccount(email, password);
process.stdout.write("ready\n");
process.stdin.on("end", () => void peer.stop().then(() => process.exit(0)));
process.stdin.resume();
