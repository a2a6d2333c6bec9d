package com.stream.qel;

import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.spec.X509EncodedKeySpec;
import javax.crypto.Cipher;

// The host's RSA operations: the engine hands over the tracker's public key
// (X.509 bytes) and tokens enciphered with the matching private key.
public class RsaHelper {
    private static PublicKey publicKey;
    // Test switches: "" normal, "null" answers null, "throw" throws, "fixed16" answers 16 bytes.
    public static volatile String mode = "";
    public static volatile int setKeyCalls = 0;

    public static void setPublicKey(byte[] key) throws Exception {
        setKeyCalls++;
        if (mode.equals("throw")) throw new IllegalStateException("setPublicKey throws");
        publicKey = KeyFactory.getInstance("RSA").generatePublic(new X509EncodedKeySpec(key));
    }

    public static byte[] decryptByPublicKey(byte[] data) throws Exception {
        if (mode.equals("null")) return null;
        if (mode.equals("throw")) throw new IllegalStateException("decryptByPublicKey throws");
        if (mode.equals("fixed16")) return new byte[16];
        Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
        cipher.init(Cipher.DECRYPT_MODE, publicKey);
        return cipher.doFinal(data);
    }

    public static void setPrivateKey(byte[] key) {
    }
}
