/*
 * Checks kubeconfig loading and path escaping without a cluster. The kubeconfig tests write real
 * files to a temporary folder and go through LoadRestConfig, so environment lookup, merging and
 * file resolution are exercised together. KUBECONFIG is state of the whole process, so each load
 * sets it and clears it again.
 */
#include "velero-plugin-for-ostrel/framework/kube_client.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::framework {
namespace {

using ::testing::HasSubstr;

// LoadRestConfig with KUBECONFIG naming one file "config" of the given text in dir (relative file
// names in it resolve against dir).
RestConfig LoadFromKubeconfig(const std::string& text, const std::string& dir) {
  const std::string path = dir + "/config";
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is loaded.
  std::ofstream(path) << text;
  // Clears the variable in a destructor because LoadRestConfig throws in the error cases. It is
  // unset, not put back to an earlier value.
  struct Restore {
    ~Restore() { ::unsetenv("KUBECONFIG"); }
  } restore;
  ::setenv("KUBECONFIG", path.c_str(), 1);
  return LoadRestConfig();
}

std::string MakeTempDir() {
  // mkdtemp writes the unique name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/kubeconfigXXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(KubeconfigTest, ReadsTheCurrentContextWithFilesRelativeToTheConfig) {
  const std::string dir = MakeTempDir();
  // The newline is deliberate: the expected token "from-file" shows that trailing whitespace is
  // trimmed.
  std::ofstream(dir + "/token") << "from-file\n";
  std::ofstream(dir + "/ca.pem") << "CA PEM";
  const std::string text = R"(
apiVersion: v1
kind: Config
current-context: two
contexts:
- name: one
  context: {cluster: a, user: u1}
- name: two
  context: {cluster: b, user: u2}
clusters:
- name: a
  cluster: {server: "https://a.example:6443"}
- name: b
  cluster:
    server: https://10.1.2.3:6443/prefix
    certificate-authority: ca.pem
    tls-server-name: api.internal
users:
- name: u1
  user: {token: one}
- name: u2
  user:
    tokenFile: token
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
)";
  RestConfig c = LoadFromKubeconfig(text, dir);
  // Values from cluster b and user u2 prove that current-context decides, not the order of the
  // lists.
  EXPECT_EQ(c.host, "https://10.1.2.3:6443/prefix");
  EXPECT_EQ(c.ca_pem, "CA PEM");
  EXPECT_EQ(c.tls_server_name, "api.internal");
  EXPECT_EQ(c.bearer_token, "from-file");
  EXPECT_EQ(c.client_cert_pem, "CERT");
  EXPECT_EQ(c.client_key_pem, "KEY");
  EXPECT_FALSE(c.insecure_skip_tls_verify);
  std::filesystem::remove_all(dir);
}

TEST(KubeconfigTest, Errors) {
  // Each of the first four texts gets one step further through FromKubeconfig before it fails; the
  // last one already fails in the YAML parser.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no configuration has been provided"},
      {"current-context: x\n", "context \"x\" does not exist"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\n", "cluster \"c\" does not exist"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\nclusters:\n- name: c\n  cluster: {}\n",
       "no server found"},
      {"clusters: [unclosed", "error loading config file"},
  };
  const std::string dir = MakeTempDir();
  for (const auto& [text, want] : cases) {
    try {
      LoadFromKubeconfig(text, dir);
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(want)) << text;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(EscapePathSegmentTest, KeepsNamesAndEscapesSeparators) {
  EXPECT_EQ(EscapePathSegment("velero-plugin-for-ostrel"), "velero-plugin-for-ostrel");
  EXPECT_EQ(EscapePathSegment("a/b c?d"), "a%2Fb%20c%3Fd");
  // Dots are unreserved and stay unescaped, so GetConfigMap has to refuse ".." itself.
  EXPECT_EQ(EscapePathSegment(".."), "..");
}

}  // namespace
}  // namespace ostrel::framework
