import { useTranslation } from 'react-i18next';
import { describeError } from '../errors.js';
import { ErrorText, ExternalLink, Log, Progress } from './common.jsx';

export default function PublishCard({ create }) {
  const { t } = useTranslation();
  const { galleryName, publishStatus, publishProgress, publishLog, publishError, publishedUrl } = create;
  const running = publishStatus === 'running';

  return (
    <section className="card">
      <h2>{t('publish.sectionTitle')}</h2>
      <p className="hint">{t('publish.hint')}</p>
      <div className="row">
        <label className="field">
          {t('publish.galleryName')}
          <input
            className="text-input"
            type="text"
            data-testid="gallery-name"
            placeholder={t('publish.galleryNamePlaceholder')}
            value={galleryName}
            onChange={(event) => create.setGalleryName(event.target.value)}
          />
        </label>
      </div>
      <button
        type="button"
        className="primary"
        data-testid="publish"
        disabled={!create.publishEnabled}
        onClick={create.publish}
      >
        {running ? t('publish.running') : t('publish.run')}
      </button>
      {publishStatus !== 'idle' && publishProgress.total > 0 && (
        <Progress
          data-testid="publish-progress"
          done={publishProgress.done}
          total={publishProgress.total}
          label={t('common.progressCount', publishProgress)}
        />
      )}
      {publishError && <ErrorText data-testid="publish-error">{describeError(t, publishError)}</ErrorText>}
      {publishLog.length > 0 && <Log data-testid="publish-log" lines={publishLog} />}
      {publishedUrl && (
        <div className="row gallery-result">
          <span className="path">
            {t('publish.resultLabel')} <ExternalLink url={publishedUrl} data-testid="publish-url" />
          </span>
          <button type="button" data-testid="copy-link" onClick={create.copyLink}>
            {create.linkCopied ? t('publish.copied') : t('publish.copy')}
          </button>
        </div>
      )}
    </section>
  );
}
