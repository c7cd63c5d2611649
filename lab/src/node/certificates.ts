/**
 * The lab's own certificate authorities. Keys come from Node's crypto; the openssl program only
 * signs, since Node cannot write a certificate.
 */
import { execFile } from "node:child_process";
import { generateKeyPairSync, randomBytes } from "node:crypto";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export interface KeyAndCertificate {
  /** PEM. */
  key: string;
  /** PEM. */
  cert: string;
}

export interface IssueOptions {
  /** Host names and IP addresses that the certificate is valid for. */
  names: string[];
  /** Validity; by default from a day ago to a year ahead. */
  notBefore?: Date;
  notAfter?: Date;
}

const DAY = 86_400_000;

function newKey(): string {
  const { privateKey } = generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  return privateKey.export({ type: "pkcs8", format: "pem" }).toString();
}

/** As `openssl ca` wants it: YYYYMMDDHHMMSSZ. */
function stamp(date: Date): string {
  return date
    .toISOString()
    .replace(/[-:T]/g, "")
    .replace(/\.\d+Z$/, "Z");
}

function subjectAltName(names: string[]): string {
  const isAddress = (name: string) => /^[\d.]+$/.test(name) || name.includes(":");
  return names.map((name) => (isAddress(name) ? `IP:${name}` : `DNS:${name}`)).join(",");
}

export class Authority {
  private constructor(
    readonly name: string,
    readonly key: string,
    /** PEM. */
    readonly cert: string,
  ) {}

  static async create(name: string): Promise<Authority> {
    const key = newKey();
    const cert = await withFolder(async (folder) => {
      await writeFile(join(folder, "ca.key"), key);
      const { stdout } = await run("openssl", [
        ...["req", "-x509", "-new", "-key", join(folder, "ca.key"), "-sha256"],
        ...["-subj", `/CN=${name}`, "-days", "3650"],
        ...["-addext", "basicConstraints=critical,CA:TRUE"],
        ...["-addext", "keyUsage=critical,keyCertSign,cRLSign"],
      ]);
      return stdout;
    });
    return new Authority(name, key, cert);
  }

  /** A server certificate, issued by this authority. */
  async issue(options: IssueOptions): Promise<KeyAndCertificate> {
    const key = newKey();
    const notBefore = options.notBefore ?? new Date(Date.now() - DAY);
    const notAfter = options.notAfter ?? new Date(Date.now() + 365 * DAY);
    const cert = await withFolder(async (folder) => {
      const file = (name: string) => join(folder, name);
      await writeFile(file("ca.key"), this.key);
      await writeFile(file("ca.pem"), this.cert);
      await writeFile(file("leaf.key"), key);
      await writeFile(file("index.txt"), "");
      await writeFile(file("serial"), randomBytes(8).toString("hex") + "\n");
      await writeFile(
        file("ca.cnf"),
        [
          "[ca]",
          "default_ca = lab",
          "[lab]",
          `database = ${file("index.txt")}`,
          `new_certs_dir = ${folder}`,
          `serial = ${file("serial")}`,
          "default_md = sha256",
          "policy = anything",
          "unique_subject = no",
          "[anything]",
          "commonName = supplied",
          "[leaf]",
          "basicConstraints = critical,CA:FALSE",
          "keyUsage = critical,digitalSignature",
          "extendedKeyUsage = serverAuth",
          `subjectAltName = ${subjectAltName(options.names)}`,
        ].join("\n"),
      );
      const names = options.names;
      await run("openssl", [
        ...["req", "-new", "-key", file("leaf.key"), "-subj", `/CN=${names[0]}`],
        ...["-out", file("leaf.csr")],
      ]);
      await run("openssl", [
        ...["ca", "-batch", "-notext", "-config", file("ca.cnf"), "-extensions", "leaf"],
        ...["-keyfile", file("ca.key"), "-cert", file("ca.pem"), "-in", file("leaf.csr")],
        ...["-startdate", stamp(notBefore), "-enddate", stamp(notAfter)],
        ...["-out", file("leaf.pem")],
      ]);
      return readFile(file("leaf.pem"), "utf8");
    });
    return { key, cert };
  }
}

async function withFolder<T>(work: (folder: string) => Promise<T>): Promise<T> {
  const folder = await mkdtemp(join(tmpdir(), "lab-pki-"));
  try {
    return await work(folder);
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}
