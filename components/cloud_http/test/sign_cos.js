// Signs COS PUT requests with cos-nodejs-sdk-v5's signer at a given key time and prints the
// authorization texts. argv[2]: the folder holding node_modules; stdin: a JSON list of
// {"ak","sk","object","t"}; stdout: a JSON list of texts.
const path = require('path');
const COS = require(path.join(process.argv[2], 'node_modules/cos-nodejs-sdk-v5'));
let input = '';
process.stdin.on('data', d => (input += d));
process.stdin.on('end', () => {
  const out = JSON.parse(input).map(c =>
    COS.getAuthorization({
      SecretId: c.ak,
      SecretKey: c.sk,
      Method: 'put',
      Key: c.object,
      Query: {},
      Headers: {},
      KeyTime: `${c.t};${c.t + 300}`,
    })
  );
  process.stdout.write(JSON.stringify(out));
});
