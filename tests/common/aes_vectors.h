// Published AES known answers, an oracle that does not share a fault with BoringSSL (which
// the engine model calls): SP 800-38A for CBC and the GCM test cases with 96-bit IVs.
#pragma once

namespace velka_test {

// Holds AES known answers as hex text, which a test decodes to bytes before use. The key's length
// picks the AES size: 32, 48 or 64 digits for 128, 192 or 256 bits. CBC rows carry just a key and
// a ciphertext, since they share one IV and plaintext; GCM rows carry all their inputs, because
// these change from row to row.
struct CbcVector {
    const char *key;
    const char *ct;
};

// SP 800-38A F.2.1, F.2.3, F.2.5 (F.2.2, F.2.4, F.2.6 decrypt the same texts): one IV and
// plaintext, three key sizes.
inline constexpr char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
// 128 digits, so 64 bytes or four whole blocks: CBC without padding takes nothing else, and each
// ciphertext below has the same length.
inline constexpr char kCbcPt[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
inline constexpr CbcVector kCbcVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// All fields are hex, and an empty aad string means no associated data. The tag is kept apart from
// the ciphertext, so a check against ref_gcm_seal, which returns both in one buffer, has to join
// ct and tag first.
struct GcmVector {
    const char *key, *iv, *aad, *pt, *ct, *tag;
};

// The published GCM test cases 2, 3, 4, 8, 9, 10, 14, 15 and 16: every key size, with and
// without AAD, whole and partial last blocks.
inline constexpr char kGcmPt64[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// The first 60 bytes of kGcmPt64: three whole blocks and one of 12 bytes, which makes the partial
// last block.
inline constexpr char kGcmPt60[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
// 20 bytes, one block and 4 bytes more, so the associated data ends in a partial block too.
inline constexpr char kGcmAad[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
inline constexpr char kGcmIv[] = "cafebabefacedbaddecaf888";
inline constexpr char kGcmZeroIv[] = "000000000000000000000000";
inline constexpr char kGcmZeroBlock[] = "00000000000000000000000000000000";
// Three rows for each key size, in the order 128, 192, 256: a single zero block, then 64 bytes
// without AAD, then 60 bytes with it. The last two of each three share key and IV, hence the same
// keystream, so the shorter ciphertext is the first 60 bytes of the longer one. Their tags still
// differ, because the tag also covers the AAD and both lengths.
inline constexpr GcmVector kGcmVectors[] = {
    {"00000000000000000000000000000000", kGcmZeroIv, "", kGcmZeroBlock,
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"feffe9928665731c6d6a8f9467308308", kGcmIv, "", kGcmPt64,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"feffe9928665731c6d6a8f9467308308", kGcmIv, kGcmAad, kGcmPt60,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"000000000000000000000000000000000000000000000000", kGcmZeroIv, "", kGcmZeroBlock,
     "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c", kGcmIv, "", kGcmPt64,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c", kGcmIv, kGcmAad, kGcmPt60,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"0000000000000000000000000000000000000000000000000000000000000000", kGcmZeroIv, "",
     kGcmZeroBlock, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", kGcmIv, "", kGcmPt64,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", kGcmIv, kGcmAad, kGcmPt60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

}  // namespace velka_test
