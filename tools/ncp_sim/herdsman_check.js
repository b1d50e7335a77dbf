// Starts zigbee-herdsman's legacy `ezsp` adapter on the simulator's pty, prints one JSON line with
// what it saw, and stops it. Usage: node herdsman_check.js <npm-peers dir> <pty> <backup dir>
const path = require('path');
const [peers, pty, backupDir] = process.argv.slice(2);
const {EZSPAdapter} = require(path.join(peers, 'node_modules/zigbee-herdsman/dist/adapter/ezsp/adapter'));

async function main() {
    const adapter = new EZSPAdapter(
        {panID: 0x1a62, extendedPanID: Array(8).fill(0xdd), channelList: [15],
         networkKey: [1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 13], networkKeyDistribute: false},
        {path: pty, baudRate: 115200, rtscts: false, adapter: 'ezsp'},
        path.join(backupDir, 'coordinator_backup.json'), {concurrent: 8});
    const out = {};
    const timer = setTimeout(() => { console.log(JSON.stringify({error: 'timeout', ...out})); process.exit(2); }, 90000);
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
    clearTimeout(timer);
    console.log(JSON.stringify(out));
    process.exit(out.error ? 1 : 0);
}
main();
