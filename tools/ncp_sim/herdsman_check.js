// Starts zigbee-herdsman's legacy `ezsp` adapter on the simulator's pty twice with one network's
// settings (the first start forms the network on a blank NCP, the second resumes it), prints one
// JSON line with what each start saw, and stops. Usage:
//   node herdsman_check.js <npm-peers dir> <pty> <backup dir> <PAN id> <channel> <ext PAN hex> <key hex>
const path = require('path');
const [peers, pty, backupDir, pan, channel, extPan, key] = process.argv.slice(2);
const {EZSPAdapter} = require(path.join(peers, 'node_modules/zigbee-herdsman/dist/adapter/ezsp/adapter'));

async function once() {
    const adapter = new EZSPAdapter(
        {panID: Number(pan), extendedPanID: [...Buffer.from(extPan, 'hex')], channelList: [Number(channel)],
         networkKey: [...Buffer.from(key, 'hex')], networkKeyDistribute: false},
        {path: pty, baudRate: 115200, rtscts: false, adapter: 'ezsp'},
        path.join(backupDir, 'coordinator_backup.json'), {concurrent: 8});
    const out = {};
    try {
        out.start = await adapter.start();
        const coordinator = await adapter.getCoordinator();
        out.ieee = coordinator.ieeeAddr;
        const version = await adapter.getCoordinatorVersion();
        out.version = version.meta;
        await adapter.stop();
        out.stopped = true;
    } catch (e) {
        out.error = String(e && e.stack || e);
    }
    return out;
}

async function main() {
    const runs = [];
    const timer = setTimeout(() => { console.log(JSON.stringify({error: 'timeout', runs})); process.exit(2); }, 150000);
    for (let i = 0; i < 2; i++) {
        const out = await once();
        runs.push(out);
        if (out.error)
            break;
    }
    clearTimeout(timer);
    const failed = runs.some((r) => r.error);
    console.log(JSON.stringify({runs}));
    process.exit(failed ? 1 : 0);
}
main();
