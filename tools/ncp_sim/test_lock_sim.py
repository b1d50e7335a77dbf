"""The simulated self-encrypting lock on its own: its key derivations and its checks of the frames."""

import struct
import unittest

import lock_sim

NWK = bytes.fromhex("00112233445566778899AABBCCDDEEFF")


def lock(**kw):
    args = dict(address="00124b0012345678", pan_id=0x1A2B, network_key=NWK, session_const=b"LkSess01",
                dyn_tail=b"\xa5\x5a", authkey="0123456789abcdefGHIJ", local_key="localkey89abcdef",
                rand=lambda n: bytes(range(0xB1, 0xB1 + n)))
    args.update(kw)
    return lock_sim.SelfEncryptingLock(**args)


def suffix():
    return struct.pack(">IH", 1700000000, 2)


class LockSim(unittest.TestCase):
    def test_base_key_of_the_network(self):
        want = lock_sim.hashlib.md5(bytes.fromhex("32423141" "8899AABBCCDDEEFF" "35363738")).digest()
        self.assertEqual(want, lock_sim.base_key(0x1A2B, NWK, "00124b0012345678"))

    def test_exchange_and_dynamic_key(self):
        lk = lock()
        base = lock_sim.base_key(0x1A2B, NWK, lk.address)
        key = lk.address.encode()
        (c, w), = lk.frame(0x21, lock_sim.seal(key, b"\x00\x02" + lock_sim.dp_entry(0x56, 0, base) + suffix()))
        self.assertEqual((0x21, b"\x00\x02"), (c, lock_sim.unseal(key, w, suffix=False)))
        (c, w), = lk.frame(0x22, lock_sim.seal(base, b"\x00\x03" + lock_sim.dp_entry(0x55, 0, b"AAAA") + suffix()))
        self.assertEqual(b"\x00\x03\x55\x00\x00\x04\xb1\xb2\xb3\xb4", lock_sim.unseal(base, w, suffix=False))
        self.assertEqual(b"AAAA\xb1\xb2\xb3\xb4LkSess01", lk.session)
        dk = lock_sim.dynamic_key(lk.authkey, lk.address, lk.local_key, lk.dyn_tail)
        for key_sent, result in ((dk, 0), (bytes(16), 1)):
            (c, w), = lk.frame(0x20, lock_sim.seal(lk.session, b"\x00\x04" + lock_sim.dp_entry(0x57, 0, key_sent) +
                                                   suffix()))
            self.assertEqual(bytes((0, 4, result)), lock_sim.unseal(lk.session, w, suffix=False))

    def test_refuses_what_it_cannot_read(self):
        lk = lock()
        other = lock_sim.base_key(0x1A2C, NWK, lk.address)  # another network
        wire = lock_sim.seal(lk.address.encode(), b"\x00\x02" + lock_sim.dp_entry(0x56, 0, other) + suffix())
        cases = [(0x21, wire), (0x21, wire[:-1]), (0x22, wire), (0x00, b"")]
        for cmd, w in cases:
            self.assertEqual([], lk.frame(cmd, w))
        self.assertEqual(len(cases), len(lk.errors))
        self.assertIsNone(lk.session)

    def test_sub_types_and_authorisation_bit(self):
        for st, auth, uddd in ((0, False, 0x0C100900), (3, False, 0x0C100903), (4, True, 0x8C100904)):
            self.assertEqual(uddd, lock(sub_type=st, authorised=auth).uddd)
        c, w = lock(authorised=True).auth_request(b"\x01" * 4, b"\x02" * 4)
        self.assertEqual((0x40, 12, 8), (c, len(w), w[3]))

    def test_authorisation_through_the_cloud(self):
        import hashlib
        import hmac
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        k, b = bytes(range(16)), bytes(range(100, 132))

        def mac(d):
            return hmac.new(k, d, hashlib.sha256).digest()
        enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
        aes_b = enc.update(b) + enc.finalize()
        for proof_ok, status in ((True, 0), (True, 1), (False, None)):
            with self.subTest(proof_ok=proof_ok, status=status):
                lk = lock(authorised=True, auth_key=k)
                c, w = lk.auth_start()
                e = w[4:12]
                self.assertEqual((0x40, 1, 16), (c, w[2], w[3]))
                self.assertEqual(mac(e)[:8], w[12:20])
                hra = mac(b"A" + e) if proof_ok else bytes(32)
                out = lk.frame(0x41, w[:2] + b"\x00\x40" + hra + aes_b)
                if not proof_ok:
                    self.assertEqual([], out)
                    self.assertIsNone(lk.session)
                    continue
                (c, conf), = out
                self.assertEqual((0x42, 1, 32, mac(b)), (c, conf[2], conf[3], conf[4:]))
                self.assertEqual([], lk.frame(0x42, conf[:2] + bytes((0, 1, status))))
                self.assertEqual(mac(b + e)[:16] if status == 0 else None, lk.session)

    def test_in_the_zoo(self):
        class Net:
            pan_id, network_key = 0x1A2B, NWK
        env = {"NCP_SIM_LOCK_CONST": "LkSess01", "NCP_SIM_LOCK_TAIL": "a55a", "NCP_SIM_GW_AUTHKEY": "k" * 32,
               "NCP_SIM_GW_LOCAL_KEY": "l" * 16}
        locks = {d.name: d for d in lock_sim.zoo_locks(Net(), env)}
        self.assertEqual(["authlock", "lock", "lock3", "lock4"], sorted(locks))
        dev = locks["lock"]
        base = lock_sim.base_key(0x1A2B, NWK, dev.eui64)
        body = lock_sim.seal(dev.eui64.encode(), b"\x00\x02" + lock_sim.dp_entry(0x56, 0, base) + suffix())
        out = dev.zcl(0x0104, 0xEF00, 1, 1, bytes((0x11, 7, 0x21)) + body)
        self.assertEqual(1, len(out))
        profile, cluster, src, dst, frame = out[0]
        self.assertEqual((0xEF00, 0x21), (cluster, frame[2]))
        self.assertEqual(b"\x00\x02", lock_sim.unseal(dev.eui64.encode(), frame[3:], suffix=False))
        self.assertEqual(base, dev.lock.base)


if __name__ == "__main__":
    unittest.main()
