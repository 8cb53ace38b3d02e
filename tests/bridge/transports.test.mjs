import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { makePage, makeIpc, deferred, settle, records, bytes, list, plain } from "./harness.mjs";

// A shell whose long polls and opens the test answers by hand.
function liveShell() {
  const waits = { open: [], recv: [], send: [], accept: [], renderRecv: [], renderSend: [] };
  const ipc = makeIpc((cmd) => {
    const key = {
      vt_live_open: "open", vt_live_recv: "recv", vt_live_send: "send",
      vt_render_accept: "accept", vt_render_recv: "renderRecv", vt_render_send: "renderSend"
    }[cmd];
    if (!key) return null;
    const d = deferred();
    waits[key].push(d);
    return d.promise;
  });
  return { ipc, waits };
}

function splitBatch(u8) {
  const out = [];
  const dv = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  for (let at = 0; at < u8.length;) {
    const n = dv.getUint32(at);
    out.push(list(u8.subarray(at + 4, at + 4 + n)));
    at += 4 + n;
  }
  return out;
}

function handlers() {
  const seen = [];
  return {
    seen,
    h: {
      open: () => seen.push(["open"]),
      message: (m) => seen.push(["message", list(m)]),
      close: (reason, code) => seen.push(["close", reason, code])
    }
  };
}

describe("live transport", () => {
  test("sends made while opening arrive as one batch, in order", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const { h } = handlers();
    const t = page.api.live.transport("join", { url: "ws://10.0.0.3:4000/live", app: "oskelt", schema: "2" })(h);
    t.send(bytes(1));
    t.send(new Uint8Array([2, 2]));
    t.send(bytes(3, 3, 3));
    assert.equal(t.connecting, true);
    await settle();
    assert.deepEqual(plain(ipc.named("vt_live_open")[0].args),
      { args: { kind: "join", url: "ws://10.0.0.3:4000/live", app: "oskelt", schema: 2 } });
    assert.equal(ipc.named("vt_live_send").length, 0);
    waits.open[0].resolve(7);
    await settle();
    const sends = ipc.named("vt_live_send");
    assert.equal(sends.length, 1);
    assert.deepEqual(splitBatch(sends[0].args), [[1], [2, 2], [3, 3, 3]]);
    // Sends and polls may take the page's channel; the close never does.
    assert.deepEqual(plain(sends[0].options), { headers: { "x-vt-live": "7" }, lane: true });
    assert.deepEqual(plain(ipc.named("vt_live_recv")[0].args), { id: 7 });
    assert.deepEqual(plain(ipc.named("vt_live_recv")[0].options), { lane: true });
  });

  test("a close waits for the batch in flight, so that it reaches the shell after it", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const t = page.api.live.transport("local", {})(handlers().h);
    waits.open[0].resolve(3);
    await settle();
    t.send(bytes(1));
    t.send(bytes(2));
    t.close();
    t.close();
    await settle();
    assert.equal(ipc.named("vt_live_send").length, 1);
    assert.equal(ipc.named("vt_live_close").length, 0);
    waits.send[0].resolve(null);
    await settle();
    // The queued send is dropped with the close; the close goes once, after the answer.
    assert.equal(ipc.named("vt_live_send").length, 1);
    assert.deepEqual(ipc.named("vt_live_close").map((c) => [plain(c.args), c.options]), [[{ id: 3 }, undefined]]);
  });

  test("one batch in flight; what is sent meanwhile goes in the next; failures do not stop it", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const t = page.api.live.transport("local", {})(handlers().h);
    waits.open[0].resolve(1);
    await settle();
    // Sent at once or queued behind the batch in flight: the page may reuse its bytes after.
    const first = new Uint8Array([1]);
    t.send(first);
    first[0] = 98;
    const reused = new Uint8Array([2]);
    t.send(reused);
    reused[0] = 99;
    t.send(bytes(3));
    await settle();
    assert.equal(ipc.named("vt_live_send").length, 1);
    waits.send[0].reject("closed: no such connection");
    await settle();
    waits.send[1].resolve(null);
    await settle();
    const batches = ipc.named("vt_live_send").map((c) => splitBatch(c.args));
    assert.deepEqual(batches, [[[1]], [[2], [3]]]);
    assert.equal(plain(ipc.named("vt_live_open")[0].args).args.schema, null);
  });

  test("records: open once, messages, then the close record ends it", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const { seen, h } = handlers();
    const t = page.api.live.transport("local", {})(h);
    waits.open[0].resolve(4);
    await settle();
    waits.recv[0].resolve(records([0], [1, [5, 6]]));
    await settle();
    assert.equal(t.connecting, false);
    waits.recv[1].resolve(records([0], [1, []], [2, '{"code":4001,"reason":"host left"}'], [1, [9]]));
    await settle();
    assert.deepEqual(seen, [["open"], ["message", [5, 6]], ["message", []], ["close", "host left", 4001]]);
    assert.deepEqual(ipc.named("vt_live_close").map((c) => plain(c.args)), [{ id: 4 }]);
    assert.equal(ipc.named("vt_live_recv").length, 2);
    t.send(bytes(1));
    t.close();
    await settle();
    assert.equal(ipc.named("vt_live_send").length, 0);
    assert.equal(ipc.named("vt_live_close").length, 1);
  });

  test("a close record that is not JSON closes with an empty reason and code 0", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const { seen, h } = handlers();
    page.api.live.transport("local", {})(h);
    waits.open[0].resolve(4);
    await settle();
    waits.recv[0].resolve(records([2, "{"]));
    await settle();
    assert.deepEqual(seen, [["close", "", 0]]);
  });

  test("a failed receive closes once with gone and 0", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const { seen, h } = handlers();
    const t = page.api.live.transport("local", {})(h);
    waits.open[0].resolve(2);
    await settle();
    waits.recv[0].reject("command vt_live_recv not found");
    await settle();
    t.close();
    await settle();
    assert.deepEqual(seen, [["close", "gone", 0]]);
    assert.deepEqual(ipc.named("vt_live_close").map((c) => plain(c.args)), [{ id: 2 }]);
    assert.equal(ipc.named("vt_live_recv").length, 1);
  });

  test("a failed open closes with its text", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const { seen, h } = handlers();
    page.api.live.transport("local", {})(h);
    waits.open[0].reject("not_allowed: app windows only");
    await settle();
    assert.deepEqual(seen, [["close", "not_allowed: app windows only", 0]]);
    assert.equal(ipc.named("vt_live_close").length, 0);
  });

  test("closed by the page while opening: the id is closed at once and nothing else happens", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const { seen, h } = handlers();
    const t = page.api.live.transport("local", {})(h);
    t.send(bytes(1));
    t.close();
    assert.equal(t.connecting, false);
    waits.open[0].resolve(9);
    await settle();
    assert.deepEqual(ipc.named("vt_live_close").map((c) => plain(c.args)), [{ id: 9 }]);
    assert.equal(ipc.named("vt_live_recv").length, 0);
    assert.equal(ipc.named("vt_live_send").length, 0);
    assert.deepEqual(seen, []);
  });

  test("an answer the page sends to a message, at once or a few promise jobs later, goes out before the next poll", async () => {
    for (const later of [false, true]) {
      const { ipc, waits } = liveShell();
      const page = makePage({ ipc });
      let t = null;
      t = page.api.live.transport("local", {})({
        message: (m) => {
          const answer = () => t.send(new Uint8Array([m[0] + 1]));
          if (later) Promise.resolve().then(() => null).then(answer);
          else answer();
        }
      });
      waits.open[0].resolve(3);
      await settle();
      waits.recv[0].resolve(records([0], [1, [5]]));
      await settle();
      const order = () => ipc.calls.map((c) => c.cmd).filter((c) => c !== "vt_live_open");
      assert.deepEqual(order().slice(0, 2), ["vt_live_recv", "vt_live_send"], later ? "later" : "at once");
      assert.deepEqual(splitBatch(ipc.named("vt_live_send")[0].args), [[6]]);
      // A send made while no poll is out asks to bring what is ready, and the poll waits for its
      // answer; one made before the poll went out leaves the poll to go at once.
      const take = plain(ipc.named("vt_live_send")[0].options).headers["x-vt-live-take"] === "1";
      assert.equal(take, later, "only the later answer finds no poll out");
      assert.equal(order().length, take ? 2 : 3);
      waits.send[0].resolve(null);
      await settle();
      assert.deepEqual(order(), ["vt_live_recv", "vt_live_send", "vt_live_recv"], later ? "later" : "at once");
    }
  });

  test("an empty answer does not make the poll spin", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    page.api.live.transport("local", {})(handlers().h);
    waits.open[0].resolve(1);
    await settle();
    waits.recv[0].resolve(new ArrayBuffer(0));
    await settle();
    assert.equal(ipc.named("vt_live_recv").length, 1);
    await page.clock.advance(250);
    assert.equal(ipc.named("vt_live_recv").length, 2);
  });
});

describe("render transports", () => {
  async function connected() {
    const { ipc, waits } = liveShell();
    ipc.answer = ((inner) => (cmd, args, options) => (cmd === "vt_render_connect" ? 5 : inner(cmd, args, options)))(ipc.answer);
    const page = makePage({ ipc });
    const t = await page.api.renderNodes.connect({ host: "10.0.0.9", port: 7000 });
    await settle();
    return { page, ipc, waits, t };
  }

  test("messages that wait for onmessage come first and in order; onclose after the last", async () => {
    const { ipc, waits, t } = await connected();
    assert.deepEqual(plain(ipc.named("vt_render_recv")[0].args), { id: 5 });
    waits.renderRecv[0].resolve(records([0], [1, [1]], [1, [2]]));
    await settle();
    const seen = [];
    t.onclose = () => seen.push("close");
    waits.renderRecv[1].resolve(records([1, [3]], [2, '{"code":0,"reason":"closed"}']));
    await settle();
    assert.deepEqual(seen, []);
    t.onmessage = (m) => {
      seen.push(list(m));
      throw new Error("the page's own fault");
    };
    assert.deepEqual(seen, [[1], [2], [3], "close"]);
    assert.deepEqual(ipc.named("vt_render_close").map((c) => plain(c.args)), [{ id: 5 }]);
    t.close();
    t.onclose = () => seen.push("again");
    await settle();
    assert.equal(seen.length, 4);
    assert.equal(ipc.named("vt_render_close").length, 1);
  });

  test("sends go one message at a time in order; a failed send ends the transport", async () => {
    const { ipc, waits, t } = await connected();
    let closed = 0;
    t.onclose = () => closed++;
    t.send(bytes(1));
    t.send(bytes(2));
    t.send(bytes(3));
    await settle();
    assert.equal(ipc.named("vt_render_send").length, 1);
    waits.renderSend[0].resolve(null);
    await settle();
    const second = ipc.named("vt_render_send")[1];
    assert.deepEqual([list(second.args), plain(second.options)], [[2], { headers: { "x-vt-render": "5" } }]);
    waits.renderSend[1].reject("closed: no such connection");
    await settle();
    assert.equal(ipc.named("vt_render_send").length, 2);
    assert.equal(closed, 1);
    assert.equal(ipc.named("vt_render_close").length, 1);
  });

  test("a failed receive ends the transport", async () => {
    const { ipc, waits, t } = await connected();
    let closed = 0;
    t.onmessage = () => {};
    t.onclose = () => closed++;
    waits.renderRecv[0].reject("error: boom");
    await settle();
    assert.equal(closed, 1);
    assert.equal(ipc.named("vt_render_recv").length, 1);
    assert.equal(ipc.named("vt_render_close").length, 1);
  });

  test("accepted connections wait for a listener; a null accept ends the loop", async () => {
    const { ipc, waits } = liveShell();
    const page = makePage({ ipc });
    const nodes = page.api.renderNodes;
    await nodes.advertise("studio");
    await nodes.advertise("studio");
    await settle();
    assert.deepEqual(plain(ipc.named("vt_render_advertise")[0].args), { args: { tag: "studio" } });
    assert.equal(ipc.named("vt_render_accept").length, 1);
    waits.accept[0].resolve(11);
    await settle();
    const got = [];
    const stop = nodes.onConnection((t) => got.push(t));
    assert.equal(got.length, 1);
    assert.deepEqual(plain(ipc.named("vt_render_recv")[0].args), { id: 11 });
    waits.accept[1].resolve(12);
    await settle();
    assert.equal(got.length, 2);
    stop();
    waits.accept[2].resolve(null);
    await settle();
    assert.equal(ipc.named("vt_render_accept").length, 3);
    assert.equal(typeof nodes.onConnection("not a function"), "function");
    await nodes.advertise("again");
    await settle();
    assert.equal(ipc.named("vt_render_accept").length, 4);
  });

  test("node lists are polled every 5 s and passed on only when they change", async () => {
    let answer = [{ host: "10.0.0.2" }];
    const ipc = makeIpc((cmd) => {
      if (cmd !== "vt_render_browse") return null;
      if (answer === "fail") throw "error: mdns down";
      return answer;
    });
    const page = makePage({ ipc });
    const seen = [];
    const stop = page.api.renderNodes.onNodes((l) => seen.push(plain(l)));
    await settle();
    await page.clock.advance(5000);
    answer = [{ host: "10.0.0.3" }];
    await page.clock.advance(5000);
    answer = "fail";
    await page.clock.advance(5000);
    assert.deepEqual(seen, [[{ host: "10.0.0.2" }], [{ host: "10.0.0.3" }], []]);
    assert.deepEqual(plain(ipc.calls[0].args), { args: { ms: 1500 } });
    stop();
    const polls = ipc.calls.length;
    await page.clock.advance(20000);
    assert.equal(ipc.calls.length, polls);
    // The last list is forgotten, so a new listener hears the same list again.
    const again = [];
    page.api.renderNodes.onNodes((l) => again.push(plain(l)));
    await settle();
    assert.deepEqual(again, [[]]);
  });
});
