/**
 * Passes datagrams between one client and a server, losing one in twenty and holding back one in ten
 * until after the next. Answers each line of input with how many it has lost and swapped.
 *
 * Arguments: the port to listen on, and the server's IPv4 address and port.
 */
import { createSocket, type RemoteInfo } from "node:dgram";
import { createInterface } from "node:readline";

const [port, address, serverPort] = process.argv.slice(2);
const server = { address: address!, port: Number(serverPort) };
const socket = createSocket({ type: "udp4", recvBufferSize: 1 << 22 });
const counts = { lost: 0, swapped: 0 };
let client: RemoteInfo | undefined;

function direction(destination: () => { address: string; port: number } | undefined) {
  let seen = 0;
  let held: Buffer | undefined;
  return (datagram: Buffer) => {
    const to = destination();
    if (++seen % 20 === 0 || !to) return void counts.lost++;
    if (seen % 10 === 5) return void (held = datagram);

    socket.send(datagram, to.port, to.address);
    if (!held) return;
    socket.send(held, to.port, to.address);
    held = undefined;
    counts.swapped++;
  };
}
const toServer = direction(() => server);
const toClient = direction(() => client);

socket.on("message", (datagram, from) => {
  if (from.address === server.address) return toClient(datagram);
  client = from;
  toServer(datagram);
});
socket.bind(Number(port), () => console.log("ready"));
createInterface(process.stdin).on("line", () => console.log(JSON.stringify(counts)));
