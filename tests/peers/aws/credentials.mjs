// The only credentials the local AWS accepts (test values, not secrets).
export const TEST_CREDENTIALS = {
  accessKeyId: 'AKIDLOCALTEST',
  secretAccessKey: 'LOCAL/TEST+SECRET/KEY',
  sessionToken: 'LOCALTESTSESSIONTOKEN',
};
