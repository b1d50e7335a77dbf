// Starts zigbee-herdsman's legacy `ezsp` adapter on the simulator's pty, prints one JSON line with
// what it saw, and stops it. Usage: node herdsman_send.js <npm-peers dir> <pty> <backup dir>
// [<ieee 0x...> <node id> <count> [pause ms]]: with a node, it also sends count On/Off commands (On
// and Off in turn) to it, one after another with a pause between them, and gives the wall-clock
// time (ms, microsecond resolution) of each API call in "calls".
const path = require('path');
const [peers, pty, backupDir, ieee, nodeText, countText, pauseText] = process.argv.slice(2);
const base = path.join(peers, 'node_modules/zigbee-herdsman/dist');
const {EZSPAdapter} = require(path.join(base, 'adapter/ezsp/adapter'));
const Zcl = require(path.join(base, 'zspec/zcl'));

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function sendOnOff(adapter, out) {
    const node = parseInt(nodeText, 0), count = parseInt(countText, 10), pause = parseInt(pauseText || '30', 10);
    out.calls = [];
    out.errors = 0;
    for (let i = 0; i < count; i++) {
        const frame = Zcl.Frame.create(Zcl.FrameType.SPECIFIC, Zcl.Direction.CLIENT_TO_SERVER, true, undefined,
                                       (i + 1) & 0xff, i % 2 ? 'off' : 'on', 'genOnOff', {}, {});
        out.calls.push(now());
        try {
            await adapter.sendZclFrameToEndpoint(ieee, node, 1, frame, 2000, true, true);
        } catch (e) {
            out.errors++;
        }
        await sleep(pause);
    }
}

async function main() {
    const adapter = new EZSPAdapter(
        {panID: 0x1a62, extendedPanID: Array(8).fill(0xdd), channelList: [15],
         networkKey: [1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 13], networkKeyDistribute: false},
        {path: pty, baudRate: 115200, rtscts: false, adapter: 'ezsp'},
        path.join(backupDir, 'coordinator_backup.json'), {concurrent: 8});
    const out = {};
    const timer = setTimeout(() => { console.log(JSON.stringify({error: 'timeout', ...out})); process.exit(2); },
                             ieee ? 300000 : 90000);
    try {
        out.start = await adapter.start();
        const coordinator = await adapter.getCoordinator();
        out.ieee = coordinator.ieeeAddr;
        const version = await adapter.getCoordinatorVersion();
        out.version = version.meta;
        if (ieee)
            await sendOnOff(adapter, out);
        await adapter.stop();
        out.stopped = true;
    } catch (e) {
        out.error = String(e && e.stack || e);
    }
    clearTimeout(timer);
    console.log(JSON.stringify(out));
    process.exit(out.error ? 1 : 0);
}
main();
