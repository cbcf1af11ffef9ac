// The sign-in stand-in as a program, for the shell's window tests: `node sign-in-peer.mjs EMAIL PASSWORD`
// serves one account on a free port, prints that port on a line of its own, and stops when its standard input
// closes.
import { SignInPeer } from "./signInPeer";

const [email, password] = process.argv.slice(2);
const peer = new SignInPeer();
await peer.start();
peer.addAccount(email, password);
process.stdout.write(`${peer.port}\n`);
process.stdin.on("end", () => void peer.stop().then(() => process.exit(0)));
process.stdin.resume();
