// Signs OSS requests with ali-oss's header signature (version 1) and prints the authorization.
// argv[2]: the folder holding node_modules; stdin: a JSON list of
// {"ak","sk","token","bucket","key","ctype","date","append","position"}; stdout: a JSON list of texts.
const path = require('path');
const sign = require(path.join(process.argv[2], 'node_modules/ali-oss/lib/common/signUtils.js'));
let input = '';
process.stdin.on('data', d => (input += d));
process.stdin.on('end', () => {
  const out = JSON.parse(input).map(c => {
    const request = {
      headers: { 'Content-Type': c.ctype, 'x-oss-security-token': c.token },
      parameters: c.append ? { append: '', position: c.position } : undefined,
    };
    const method = c.append ? 'POST' : 'PUT';
    const canon = sign.buildCanonicalString(method, `/${c.bucket}${c.key}`, request, c.date);
    return sign.authorization(c.ak, c.sk, canon);
  });
  process.stdout.write(JSON.stringify(out));
});
