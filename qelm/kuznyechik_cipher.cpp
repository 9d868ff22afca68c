// The content cipher kuznyechik-ctr-acpkm with the library's own block
// function. The cipher object is a copy of the engine's in all that OpenSSL
// and the key transport see (identifier, lengths, flags, parameters, controls:
// these go to an engine context kept beside it); only the bytes of the
// content are encrypted by qelm/kuznyechik.cpp, which costs less per byte
// than the engine's block function and gives the same bytes.
//
// OpenSSL picks a cipher's implementation by its identifier from the default
// engine, whatever object the caller passed; the cipher is therefore offered
// by a small engine of the library's own, made the default for this one
// identifier once the GOST engine is loaded.

#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/engine.h>

#include "qelm/internal.h"
#include "qelm/kuznyechik.h"

namespace qelm {
namespace {

namespace kz = kuznyechik;

constexpr const char* kEngineId = "qelm-kuznyechik";
// The engine's section when none is set, for the same bytes as the engine's
// before the envelope sets its own.
constexpr size_t kEngineDefaultSection = 4096;
// The section of an enveloped message's content.
constexpr size_t kEnvelopeSection = 262144;

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

struct State {
  CipherCtxPtr engine;  // the engine's context: parameters and controls
  size_t section = kEngineDefaultSection;
  uint8_t key[kz::kKeySize] = {};
  uint8_t iv[kz::kCtrIvSize] = {};
  bool haveKey = false, haveIv = false;
  std::optional<kz::CtrAcpkm> stream;  // made once key and IV are known
};

// The GOST engine and its cipher, set once by UseOwnKuznyechik before the
// cipher can be used.
struct Wrapped {
  ENGINE* gost = nullptr;
  const EVP_CIPHER* gostCipher = nullptr;
  EVP_CIPHER* own = nullptr;
  int nid = NID_undef;  // the one identifier the library's engine offers
};

Wrapped& TheWrapped() {
  static Wrapped wrapped;
  return wrapped;
}

State*& StateOf(EVP_CIPHER_CTX* ctx) { return *static_cast<State**>(EVP_CIPHER_CTX_get_cipher_data(ctx)); }

// The state of a context, made with its engine context on first use.
State* Prepare(EVP_CIPHER_CTX* ctx) {
  State*& state = StateOf(ctx);
  if (state != nullptr) return state;
  auto made = std::make_unique<State>();
  made->engine.reset(EVP_CIPHER_CTX_new());
  if (made->engine == nullptr ||
      EVP_CipherInit_ex(made->engine.get(), TheWrapped().gostCipher, TheWrapped().gost, nullptr, nullptr,
                        EVP_CIPHER_CTX_is_encrypting(ctx)) != 1) {
    return nullptr;
  }
  state = made.release();
  return state;
}

void Restart(State& s) {
  s.stream.reset();
  if (s.haveKey && s.haveIv) s.stream.emplace(s.key, s.iv, s.section);
}

int Init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
  State* s = Prepare(ctx);
  if (s == nullptr || EVP_CipherInit_ex(s->engine.get(), nullptr, nullptr, key, iv, enc) != 1) return 0;
  if (key != nullptr) {
    std::memcpy(s->key, key, sizeof s->key);
    s->haveKey = true;
  }
  if (iv != nullptr) {
    std::memcpy(s->iv, iv, sizeof s->iv);
    s->haveIv = true;
  }
  Restart(*s);
  return 1;
}

int DoCipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t n) {
  State* s = StateOf(ctx);
  if (s == nullptr) return 0;
  if (s->stream) {
    s->stream->Process(in, out, n);
    return 1;
  }
  // Key or IV given some other way than the envelope gives them: the
  // engine's context has them.
  int written = 0;
  return n <= INT_MAX && EVP_CipherUpdate(s->engine.get(), out, &written, in, static_cast<int>(n)) == 1 &&
         static_cast<size_t>(written) == n;
}

int Cleanup(EVP_CIPHER_CTX* ctx) {
  State*& s = StateOf(ctx);
  if (s != nullptr) OPENSSL_cleanse(s->key, sizeof s->key);
  delete s;
  s = nullptr;
  return 1;
}

int Copy(EVP_CIPHER_CTX* from, EVP_CIPHER_CTX* to) {
  State* s = StateOf(from);
  StateOf(to) = nullptr;  // the byte copy still points at `from`'s state
  if (s == nullptr) return 1;
  auto copy = std::make_unique<State>();
  copy->engine.reset(EVP_CIPHER_CTX_new());
  if (copy->engine == nullptr || EVP_CIPHER_CTX_copy(copy->engine.get(), s->engine.get()) != 1) return 0;
  copy->section = s->section;
  std::memcpy(copy->key, s->key, sizeof copy->key);
  std::memcpy(copy->iv, s->iv, sizeof copy->iv);
  copy->haveKey = s->haveKey;
  copy->haveIv = s->haveIv;
  copy->stream = s->stream;
  StateOf(to) = copy.release();
  return 1;
}

int Control(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  if (type == EVP_CTRL_COPY) return Copy(ctx, static_cast<EVP_CIPHER_CTX*>(ptr));
  State* s = Prepare(ctx);
  if (s == nullptr) return 0;
  if (type == EVP_CTRL_INIT) return 1;  // the engine context had its own
  const int result = EVP_CIPHER_CTX_ctrl(s->engine.get(), type, arg, ptr);
  if (type == EVP_CTRL_KEY_MESH && result > 0) {
    s->section = static_cast<size_t>(arg);
    // The section is set before any content; the stream starts again from
    // the key and IV with it.
    Restart(*s);
  }
  return result;
}

int SetParameters(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  State* s = Prepare(ctx);
  if (s == nullptr) return -1;
  const int result = EVP_CIPHER_param_to_asn1(s->engine.get(), type);
  // Once the engine has written an envelope's parameters it encrypts the
  // content in the envelope's sections (256 KiB), not in its default ones.
  if (result > 0) {
    s->section = kEnvelopeSection;
    Restart(*s);
  }
  return result;
}

int GetParameters(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  State* s = Prepare(ctx);
  if (s == nullptr) return -1;
  const int result = EVP_CIPHER_asn1_to_param(s->engine.get(), type);
  // A message being decrypted has its IV in these parameters; the key
  // comes after it, without an IV.
  if (result > 0) {
    std::memcpy(s->iv, EVP_CIPHER_CTX_original_iv(s->engine.get()), sizeof s->iv);
    s->haveIv = true;
    Restart(*s);
  }
  return result;
}

EVP_CIPHER* MakeCipher(const EVP_CIPHER* engine) {
  EVP_CIPHER* c =
      EVP_CIPHER_meth_new(EVP_CIPHER_get_nid(engine), EVP_CIPHER_get_block_size(engine), EVP_CIPHER_get_key_length(engine));
  if (c == nullptr) return nullptr;
  if (EVP_CIPHER_meth_set_iv_length(c, EVP_CIPHER_get_iv_length(engine)) != 1 ||
      EVP_CIPHER_meth_set_flags(c, EVP_CIPHER_get_flags(engine) | EVP_CIPH_CUSTOM_COPY) != 1 ||
      EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(State*)) != 1 || EVP_CIPHER_meth_set_init(c, Init) != 1 ||
      EVP_CIPHER_meth_set_do_cipher(c, DoCipher) != 1 || EVP_CIPHER_meth_set_cleanup(c, Cleanup) != 1 ||
      EVP_CIPHER_meth_set_ctrl(c, Control) != 1 || EVP_CIPHER_meth_set_set_asn1_params(c, SetParameters) != 1 ||
      EVP_CIPHER_meth_set_get_asn1_params(c, GetParameters) != 1) {
    EVP_CIPHER_meth_free(c);
    return nullptr;
  }
  return c;
}

// The engine's list of ciphers: the one.
int OfferCipher(ENGINE* /*e*/, const EVP_CIPHER** cipher, const int** nids, int nid) {
  const Wrapped& w = TheWrapped();
  if (cipher == nullptr) {
    *nids = &w.nid;
    return 1;
  }
  *cipher = nid == w.nid ? w.own : nullptr;
  return *cipher != nullptr ? 1 : 0;
}

}  // namespace

bool UseOwnKuznyechik(ENGINE* gost) {
  Wrapped& w = TheWrapped();
  if (w.own != nullptr) return true;
  w.nid = OBJ_sn2nid("kuznyechik-ctr-acpkm");
  w.gost = gost;
  w.gostCipher = w.nid == NID_undef ? nullptr : ENGINE_get_cipher(gost, w.nid);
  if (w.gostCipher == nullptr) return false;
  w.own = MakeCipher(w.gostCipher);
  if (w.own == nullptr) return false;
  ENGINE* own = ENGINE_new();
  if (own == nullptr) return false;
  const bool made = ENGINE_set_id(own, kEngineId) == 1 && ENGINE_set_name(own, kEngineId) == 1 &&
                    ENGINE_set_ciphers(own, OfferCipher) == 1 && ENGINE_set_default_ciphers(own) == 1;
  ENGINE_free(own);  // the default table keeps its own reference
  return made;
}

}  // namespace qelm
