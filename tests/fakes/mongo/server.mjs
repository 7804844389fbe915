// In-memory MongoDB test server for morvath's tests, end-to-end runs and local stack.
//
// It speaks the MongoDB wire protocol (OP_MSG, and the legacy OP_QUERY that drivers use
// for their first hello) so the production driver talks to it unchanged. Documents are
// kept in memory per database and collection, encoded as BSON, so every read works on a
// fresh copy. Queries, aggregation pipelines and update operators are evaluated by the
// `mingo` package (a maintained implementation of the query language); BSON encoding is
// the `bson` package. Only what a single standalone server answers is provided: no
// replication, transactions, authentication, indexes or compression.
//
// Usage: node server.mjs [--port N] [--host H] [--seed file.json] [--tls-cert F --tls-key F]
//   The seed file holds {"<db>": {"<collection>": [documents...]}} in relaxed extended
//   JSON ({"$oid": ...}, {"$date": ...} are understood) and is loaded at start.
//   With --tls-cert and --tls-key (PEM files) it speaks TLS only.
//
// Numbers: whole numbers come back as int32 (int64 beyond the int32 range), others as
// double; the original BSON number type of a stored value is not kept.
//
// Test hooks (commands no real server has, used by the tests to observe the driver):
//   {morvathStats: 1}  -> {connectionsOpen, connectionsTotal, hellos, commands: {name: n}}
//   {morvathReset: 1}  -> drops every database and zeroes the counters

import net from "node:net";
import tls from "node:tls";
import fs from "node:fs";
import { BSON, EJSON, Long, ObjectId } from "bson";
import "mingo/init/system";
import { Query, Aggregator } from "mingo";
import { update as applyUpdate } from "mingo/updater";

const OP_REPLY = 1;
const OP_QUERY = 2004;
const OP_MSG = 2013;
const MAX_BSON = 16 * 1024 * 1024;
const MAX_MESSAGE = 48000000;

// ---------------------------------------------------------------------------------------
// Storage: databases -> collections -> array of BSON buffers (insertion order).

const databases = new Map();
const stats = { connectionsOpen: 0, connectionsTotal: 0, hellos: 0, commands: {} };

function collection(db, name, create) {
  let d = databases.get(db);
  if (!d) {
    if (!create) return null;
    d = new Map();
    databases.set(db, d);
  }
  let c = d.get(name);
  if (!c) {
    if (!create) return null;
    c = [];
    d.set(name, c);
  }
  return c;
}

function decode(buf) {
  return BSON.deserialize(buf);
}

function readAll(db, name) {
  const c = collection(db, name, false);
  return c ? c.map(decode) : [];
}

// Whole numbers beyond the int32 range are written as int64 rather than double.
function widen(value) {
  if (typeof value === "number") {
    if (Number.isInteger(value) && (value > 0x7fffffff || value < -0x80000000)) return Long.fromNumber(value);
    return value;
  }
  if (Array.isArray(value)) return value.map(widen);
  if (value && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype) {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = widen(v);
    return out;
  }
  return value;
}

function encode(doc) {
  return BSON.serialize(widen(doc));
}

class CommandError extends Error {
  constructor(code, codeName, message) {
    super(message);
    this.code = code;
    this.codeName = codeName;
  }
}

function sameId(a, b) {
  return new Query({ _id: a }).test({ _id: b });
}

function mingoOptions(db) {
  return { collectionResolver: (name) => readAll(db, name) };
}

// ---------------------------------------------------------------------------------------
// Commands.

let connectionCounter = 0;

function helloReply(connectionId) {
  return {
    helloOk: true,
    ismaster: true,
    isWritablePrimary: true,
    maxBsonObjectSize: MAX_BSON,
    maxMessageSizeBytes: MAX_MESSAGE,
    maxWriteBatchSize: 100000,
    localTime: new Date(),
    logicalSessionTimeoutMinutes: 30,
    connectionId,
    minWireVersion: 0,
    maxWireVersion: 13,
    readOnly: false,
    ok: 1,
  };
}

function cursorReply(db, coll, docs, first = "firstBatch") {
  return { cursor: { [first]: docs, id: Long.fromNumber(0), ns: `${db}.${coll}` }, ok: 1 };
}

function runFind(db, cmd) {
  const coll = cmd.find;
  const query = new Query(cmd.filter || {}, mingoOptions(db));
  let cursor = query.find(readAll(db, coll), cmd.projection && Object.keys(cmd.projection).length ? cmd.projection : undefined);
  if (cmd.sort && Object.keys(cmd.sort).length) cursor = cursor.sort(cmd.sort);
  if (cmd.skip) cursor = cursor.skip(Number(cmd.skip));
  let limit = cmd.limit ? Math.abs(Number(cmd.limit)) : 0;
  if (limit) cursor = cursor.limit(limit);
  return cursorReply(db, coll, cursor.all());
}

function runAggregate(db, cmd) {
  const coll = cmd.aggregate;
  if (!Array.isArray(cmd.pipeline)) throw new CommandError(14, "TypeMismatch", "'pipeline' option must be specified as an array");
  const input = typeof coll === "string" ? readAll(db, coll) : [];
  const out = new Aggregator(cmd.pipeline, mingoOptions(db)).run(input);
  return cursorReply(db, typeof coll === "string" ? coll : "$cmd.aggregate", out);
}

function runCount(db, cmd) {
  let cursor = new Query(cmd.query || {}, mingoOptions(db)).find(readAll(db, cmd.count));
  if (cmd.skip) cursor = cursor.skip(Number(cmd.skip));
  if (cmd.limit) cursor = cursor.limit(Math.abs(Number(cmd.limit)));
  return { n: cursor.all().length, ok: 1 };
}

function runDistinct(db, cmd) {
  const docs = new Query(cmd.query || {}, mingoOptions(db)).find(readAll(db, cmd.distinct)).all();
  const out = new Aggregator([{ $group: { _id: null, v: { $addToSet: "$" + cmd.key } } }]).run(docs);
  return { values: out.length ? out[0].v : [], ok: 1 };
}

function runInsert(db, cmd, documents) {
  const c = collection(db, cmd.insert, true);
  const writeErrors = [];
  let n = 0;
  for (let i = 0; i < documents.length; i++) {
    const doc = documents[i];
    if (doc._id === undefined) doc._id = new ObjectId();
    if (c.some((b) => sameId(decode(b)._id, doc._id))) {
      writeErrors.push({ index: i, code: 11000, errmsg: `E11000 duplicate key error collection: ${db}.${cmd.insert} index: _id_ dup key: { _id: ${EJSON.stringify(doc._id)} }` });
      if (cmd.ordered !== false) break;
      continue;
    }
    c.push(encode(doc));
    n++;
  }
  const reply = { n, ok: 1 };
  if (writeErrors.length) reply.writeErrors = writeErrors;
  return reply;
}

function isOperatorUpdate(u) {
  const keys = Object.keys(u);
  return keys.length > 0 && keys.every((k) => k.startsWith("$"));
}

// Applies one update document (operators, a replacement or a pipeline) to `doc` and
// returns the new document.
function applyOne(db, doc, u, arrayFilters) {
  if (Array.isArray(u)) {
    const out = new Aggregator(u, mingoOptions(db)).run([doc]);
    return out[0];
  }
  if (isOperatorUpdate(u)) {
    for (const [op, args] of Object.entries(u)) {
      if (op === "$setOnInsert") continue;
      applyUpdate(doc, { [op]: args }, arrayFilters);
    }
    return doc;
  }
  const replacement = { _id: doc._id };
  for (const [k, v] of Object.entries(u)) if (k !== "_id") replacement[k] = v;
  return replacement;
}

// The document an upsert starts from: the equality conditions of the filter.
function upsertSeed(q) {
  const seed = {};
  for (const [k, v] of Object.entries(q || {})) {
    if (k.startsWith("$")) continue;
    const isOperator = v && typeof v === "object" && !Array.isArray(v) && Object.keys(v).some((x) => x.startsWith("$")) && !(v instanceof ObjectId);
    if (isOperator) {
      if (v.$eq !== undefined) applyUpdate(seed, { $set: { [k]: v.$eq } });
      continue;
    }
    applyUpdate(seed, { $set: { [k]: v } });
  }
  return seed;
}

function runUpdate(db, cmd, updates) {
  const c = collection(db, cmd.update, true);
  let n = 0;
  let nModified = 0;
  const upserted = [];
  const writeErrors = [];
  updates.forEach((stmt, index) => {
    try {
      const query = new Query(stmt.q || {}, mingoOptions(db));
      let matched = false;
      for (let i = 0; i < c.length; i++) {
        const before = decode(c[i]);
        if (!query.test(before)) continue;
        matched = true;
        n++;
        const after = applyOne(db, decode(c[i]), stmt.u, stmt.arrayFilters);
        if (after._id !== undefined && !sameId(after._id, before._id)) {
          throw new CommandError(66, "ImmutableField", "Performing an update on the path '_id' would modify the immutable field '_id'");
        }
        const bytes = encode(after);
        if (Buffer.compare(Buffer.from(bytes), Buffer.from(c[i])) !== 0) {
          c[i] = bytes;
          nModified++;
        }
        if (!stmt.multi) break;
      }
      if (!matched && stmt.upsert) {
        let doc = upsertSeed(stmt.q);
        if (!Array.isArray(stmt.u) && isOperatorUpdate(stmt.u) && stmt.u.$setOnInsert) {
          applyUpdate(doc, { $set: stmt.u.$setOnInsert });
        }
        doc = applyOne(db, doc, stmt.u, stmt.arrayFilters);
        if (doc._id === undefined) doc._id = upsertSeed(stmt.q)._id ?? new ObjectId();
        const ordered = { _id: doc._id, ...doc };
        c.push(encode(ordered));
        n++;
        upserted.push({ index, _id: ordered._id });
      }
    } catch (e) {
      writeErrors.push({ index, code: e.code || 2, errmsg: e.message });
    }
  });
  const reply = { n, nModified, ok: 1 };
  if (upserted.length) reply.upserted = upserted;
  if (writeErrors.length) reply.writeErrors = writeErrors;
  return reply;
}

function runDelete(db, cmd, deletes) {
  const c = collection(db, cmd.delete, false) || [];
  let n = 0;
  for (const stmt of deletes) {
    const query = new Query(stmt.q || {}, mingoOptions(db));
    const limit = Number(stmt.limit || 0);
    for (let i = 0; i < c.length; ) {
      if (query.test(decode(c[i]))) {
        c.splice(i, 1);
        n++;
        if (limit === 1) break;
      } else {
        i++;
      }
    }
  }
  return { n, ok: 1 };
}

function runCommand(cmd, sequences, connectionId) {
  const name = Object.keys(cmd)[0];
  const key = name.toLowerCase();
  const db = cmd.$db || "admin";
  stats.commands[name] = (stats.commands[name] || 0) + 1;
  switch (key) {
    case "hello":
    case "ismaster":
      stats.hellos++;
      return helloReply(connectionId);
    case "ping":
    case "endsessions":
    case "killsessions":
    case "refreshsessions":
      return { ok: 1 };
    case "buildinfo":
      return { version: "5.0.0", versionArray: [5, 0, 0, 0], maxBsonObjectSize: MAX_BSON, ok: 1 };
    case "getlasterror":
      return { n: 0, err: null, ok: 1 };
    case "killcursors":
      return { cursorsKilled: [], cursorsNotFound: cmd.cursors || [], cursorsAlive: [], cursorsUnknown: [], ok: 1 };
    case "getmore":
      throw new CommandError(43, "CursorNotFound", `cursor id ${cmd.getMore} not found`);
    case "find":
      return runFind(db, cmd);
    case "aggregate":
      return runAggregate(db, cmd);
    case "count":
      return runCount(db, cmd);
    case "distinct":
      return runDistinct(db, cmd);
    case "insert":
      return runInsert(db, cmd, sequences.documents || cmd.documents || []);
    case "update":
      return runUpdate(db, cmd, sequences.updates || cmd.updates || []);
    case "delete":
      return runDelete(db, cmd, sequences.deletes || cmd.deletes || []);
    case "create":
      collection(db, cmd.create, true);
      return { ok: 1 };
    case "drop": {
      const d = databases.get(db);
      if (!d || !d.delete(cmd.drop)) throw new CommandError(26, "NamespaceNotFound", "ns not found");
      return { ns: `${db}.${cmd.drop}`, nIndexesWas: 1, ok: 1 };
    }
    case "dropdatabase":
      databases.delete(db);
      return { ok: 1 };
    case "listdatabases":
      return { databases: [...databases.keys()].map((n) => ({ name: n, sizeOnDisk: 0, empty: false })), totalSize: 0, ok: 1 };
    case "listcollections": {
      const d = databases.get(db);
      const batch = d ? [...d.keys()].map((n) => ({ name: n, type: "collection", options: {}, info: { readOnly: false } })) : [];
      return cursorReply(db, "$cmd.listCollections", batch);
    }
    case "createindexes":
      return { numIndexesBefore: 1, numIndexesAfter: 1, ok: 1 };
    case "morvathstats":
      return { ...stats, ok: 1 };
    case "morvathreset":
      databases.clear();
      stats.hellos = 0;
      stats.commands = {};
      stats.connectionsTotal = stats.connectionsOpen;
      return { ok: 1 };
    default:
      throw new CommandError(59, "CommandNotFound", `no such command: '${name}'`);
  }
}

function safeRun(cmd, sequences, connectionId) {
  try {
    return runCommand(cmd, sequences, connectionId);
  } catch (e) {
    if (e instanceof CommandError) return { ok: 0, errmsg: e.message, code: e.code, codeName: e.codeName };
    return { ok: 0, errmsg: String(e && e.message ? e.message : e), code: 2, codeName: "BadValue" };
  }
}

// ---------------------------------------------------------------------------------------
// Wire protocol.

let nextRequestId = 1;

function header(length, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(length, 0);
  h.writeInt32LE(nextRequestId++, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

function opMsgReply(responseTo, doc) {
  const body = Buffer.from(BSON.serialize(doc));
  const flags = Buffer.alloc(5); // flagBits 0, section kind 0
  return Buffer.concat([header(16 + 5 + body.length, responseTo, OP_MSG), flags, body]);
}

function opReply(responseTo, doc) {
  const body = Buffer.from(BSON.serialize(doc));
  const fixed = Buffer.alloc(20);
  fixed.writeInt32LE(8, 0); // AwaitCapable
  fixed.writeBigInt64LE(0n, 4);
  fixed.writeInt32LE(0, 12);
  fixed.writeInt32LE(1, 16);
  return Buffer.concat([header(16 + 20 + body.length, responseTo, OP_REPLY), fixed, body]);
}

function cstring(buf, offset) {
  const end = buf.indexOf(0, offset);
  return [buf.toString("utf8", offset, end), end + 1];
}

function handleMessage(socket, msg, connectionId) {
  const requestId = msg.readInt32LE(4);
  const opCode = msg.readInt32LE(12);
  if (opCode === OP_MSG) {
    const flags = msg.readUInt32LE(16);
    const end = flags & 1 ? msg.length - 4 : msg.length;
    let offset = 20;
    let body = null;
    const sequences = {};
    while (offset < end) {
      const kind = msg[offset++];
      if (kind === 0) {
        const size = msg.readInt32LE(offset);
        body = BSON.deserialize(msg.subarray(offset, offset + size));
        offset += size;
      } else if (kind === 1) {
        const size = msg.readInt32LE(offset);
        const stop = offset + size;
        let [identifier, p] = cstring(msg, offset + 4);
        const docs = [];
        while (p < stop) {
          const len = msg.readInt32LE(p);
          docs.push(BSON.deserialize(msg.subarray(p, p + len)));
          p += len;
        }
        sequences[identifier] = docs;
        offset = stop;
      } else {
        throw new Error(`unknown OP_MSG section kind ${kind}`);
      }
    }
    const reply = safeRun(body || {}, sequences, connectionId);
    if (!(flags & 2)) socket.write(opMsgReply(requestId, reply)); // moreToCome: no answer
    return;
  }
  if (opCode === OP_QUERY) {
    let [ns, p] = cstring(msg, 20);
    p += 8; // numberToSkip, numberToReturn
    const size = msg.readInt32LE(p);
    let query = BSON.deserialize(msg.subarray(p, p + size));
    if (query.$query) query = query.$query;
    if (!ns.endsWith(".$cmd")) {
      socket.write(opReply(requestId, { ok: 0, errmsg: "OP_QUERY is only supported for commands", code: 352 }));
      return;
    }
    const cmd = { ...query, $db: ns.slice(0, -5) };
    socket.write(opReply(requestId, safeRun(cmd, {}, connectionId)));
    return;
  }
  throw new Error(`unsupported opcode ${opCode}`);
}

function serve(socket) {
  const connectionId = ++connectionCounter;
  stats.connectionsOpen++;
  stats.connectionsTotal++;
  let pending = Buffer.alloc(0);
  socket.setNoDelay(true);
  socket.on("data", (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 4) {
      const length = pending.readInt32LE(0);
      if (length < 16 || length > MAX_MESSAGE) {
        socket.destroy();
        return;
      }
      if (pending.length < length) break;
      const msg = pending.subarray(0, length);
      pending = pending.subarray(length);
      try {
        handleMessage(socket, msg, connectionId);
      } catch (e) {
        process.stderr.write(`mongo test server: ${e.stack || e}\n`);
        socket.destroy();
        return;
      }
    }
  });
  socket.on("error", () => {});
  socket.on("close", () => {
    stats.connectionsOpen--;
  });
}

// ---------------------------------------------------------------------------------------
// Start-up.

function parseArgs(argv) {
  const args = { port: 27017, host: "127.0.0.1", seed: null, tlsCert: null, tlsKey: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--port") args.port = Number(argv[++i]);
    else if (a === "--host") args.host = argv[++i];
    else if (a === "--seed") args.seed = argv[++i];
    else if (a === "--tls-cert") args.tlsCert = argv[++i];
    else if (a === "--tls-key") args.tlsKey = argv[++i];
    else throw new Error(`unknown argument ${a}`);
  }
  return args;
}

function loadSeed(file) {
  const data = EJSON.parse(fs.readFileSync(file, "utf8"), { relaxed: true });
  for (const [db, collections] of Object.entries(data)) {
    for (const [name, docs] of Object.entries(collections)) {
      const reply = runInsert(db, { insert: name, ordered: true }, docs);
      if (reply.writeErrors) throw new Error(`seed ${db}.${name}: ${reply.writeErrors[0].errmsg}`);
    }
  }
}

const args = parseArgs(process.argv.slice(2));
if (args.seed) loadSeed(args.seed);
if (!args.tlsCert !== !args.tlsKey) throw new Error("--tls-cert and --tls-key go together");
const server = args.tlsCert
  ? tls.createServer({ cert: fs.readFileSync(args.tlsCert), key: fs.readFileSync(args.tlsKey) }, serve)
  : net.createServer(serve);
server.listen(args.port, args.host, () => {
  process.stdout.write(`mongo test server listening on ${args.host}:${args.port}\n`);
});
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(0));
